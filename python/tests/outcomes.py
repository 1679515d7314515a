"""What a call gave, for tests that compare two paths: its result, or its refusal as the
exception's type, code and text."""


def outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the refusal is the outcome compared
        return type(e), getattr(e, "code", None), str(e)
