"""What a call gave, for tests that compare two paths: its result, or its refusal as the
exception's type, code and text; its refusal's code alone; and the rows a native asynchronous
stream hands out."""

import _morvel


def outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the refusal is the outcome compared
        return type(e), getattr(e, "code", None), str(e)


def error_code(call):
    """None when the call succeeds, else the code of the MorvelError it raised."""
    try:
        call()
        return None
    except _morvel.MorvelError as e:
        return e.code


def drain(stream):
    """Every row left in a native asynchronous stream, through next() until it ends."""
    rows = []
    while True:
        try:
            rows.append(stream.next())
        except StopIteration:
            return rows
