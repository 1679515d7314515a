#!/usr/bin/env python3
"""Writes common/unicode_tables_data.inc from the Unicode Character Database.

Reads UnicodeData.txt, PropList.txt, DerivedCoreProperties.txt, SpecialCasing.txt and
CaseFolding.txt (Debian's unicode-data package installs them in /usr/share/unicode) and writes
compact sorted tables that common/unicode_tables.cpp searches:

  - general categories as runs: one uint32 per run, (first code point << 5) | category, the runs
    covering U+0000..U+10FFFF without gaps (unassigned code points are Cn);
  - binary properties as sorted inclusive ranges {first, last};
  - simple case mappings and simple case folding as runs of code points that map by one constant
    delta with a stride of 1 or 2 (upper/lower pairs alternate in many blocks);
  - the multi-character mappings (SpecialCasing's unconditional entries, CaseFolding's F entries)
    as a short sorted list of code point -> up to three code points.

Usage: scripts/gen_unicode_tables.py [--ucd DIR] [--out FILE]
"""

import argparse
import os
import sys

CATEGORIES = [
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
]
MAX_CP = 0x10FFFF


def strip_comment(line):
    return line.split("#", 1)[0].strip()


def read_unicode_data(path):
    """Returns (category per code point as list, simple upper, lower, title dicts)."""
    cat = [CATEGORIES.index("Cn")] * (MAX_CP + 1)
    upper, lower, title = {}, {}, {}
    range_first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15:
                continue
            cp = int(fields[0], 16)
            name, gc = fields[1], fields[2]
            ci = CATEGORIES.index(gc)
            if name.endswith(", First>"):
                range_first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(range_first, cp + 1):
                    cat[c] = ci
                range_first = None
                continue
            cat[cp] = ci
            if fields[12]:
                upper[cp] = int(fields[12], 16)
            if fields[13]:
                lower[cp] = int(fields[13], 16)
            # An empty title case field means the title case equals the upper case.
            if fields[14]:
                title[cp] = int(fields[14], 16)
            elif fields[12]:
                title[cp] = int(fields[12], 16)
    return cat, upper, lower, title


def read_property_ranges(path, wanted):
    """Returns {property: sorted merged [(first, last)]} for the properties in `wanted`."""
    props = {p: [] for p in wanted}
    with open(path, encoding="utf-8") as f:
        for line in f:
            body = strip_comment(line)
            if not body:
                continue
            parts = [p.strip() for p in body.split(";")]
            if parts[1] not in props:
                continue
            if ".." in parts[0]:
                a, b = parts[0].split("..")
                props[parts[1]].append((int(a, 16), int(b, 16)))
            else:
                c = int(parts[0], 16)
                props[parts[1]].append((c, c))
    return {p: merge_ranges(r) for p, r in props.items()}


def merge_ranges(ranges):
    out = []
    for a, b in sorted(ranges):
        if out and a <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


def read_special_casing(path):
    """Unconditional entries only: {cp: (lower, title, upper)} each a tuple of code points."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            body = strip_comment(line)
            if not body:
                continue
            parts = [p.strip() for p in body.split(";")]
            # code; lower; title; upper; [conditions;] -> a trailing empty field after the last ';'
            conditions = parts[4] if len(parts) > 4 else ""
            if conditions:
                continue
            cp = int(parts[0], 16)
            seqs = tuple(tuple(int(x, 16) for x in parts[i].split()) for i in (1, 2, 3))
            out[cp] = seqs
    return out


def read_case_folding(path):
    """Returns (simple fold dict from C+S, full fold dict of F entries as tuples)."""
    simple, full = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            body = strip_comment(line)
            if not body:
                continue
            parts = [p.strip() for p in body.split(";")]
            cp, status, mapping = int(parts[0], 16), parts[1], parts[2].split()
            if status in ("C", "S"):
                simple[cp] = int(mapping[0], 16)
            elif status == "F":
                full[cp] = tuple(int(x, 16) for x in mapping)
    return simple, full


def category_runs(cat):
    runs = []
    prev = None
    for cp, c in enumerate(cat):
        if c != prev:
            runs.append((cp, c))
            prev = c
    return runs


def case_runs(mapping):
    """Groups {cp: target} into runs (first, count, stride, delta)."""
    runs = []
    for cp in sorted(mapping):
        delta = mapping[cp] - cp
        if runs:
            first, count, stride, d = runs[-1]
            last = first + (count - 1) * stride
            if d == delta and count == 1 and cp - last in (1, 2):
                runs[-1] = (first, 2, cp - last, d)
                continue
            if d == delta and count > 1 and cp - last == stride:
                runs[-1] = (first, count + 1, stride, d)
                continue
        runs.append((cp, 1, 1, delta))
    for first, count, stride, _ in runs:
        assert count < 65536 and stride in (1, 2)
    return runs


def emit_u32_list(out, name, values, per_line=8):
    out.append(f"constexpr uint32_t {name}[] = {{")
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(f"0x{v:x}" for v in values[i:i + per_line]) + ",")
    out.append("};")
    out.append("")


def emit_ranges(out, name, ranges):
    out.append(f"constexpr CodePointRange {name}[] = {{")
    for i in range(0, len(ranges), 4):
        chunk = ranges[i:i + 4]
        out.append("    " + ", ".join(f"{{0x{a:x}, 0x{b:x}}}" for a, b in chunk) + ",")
    out.append("};")
    out.append("")


def emit_case_runs(out, name, runs):
    out.append(f"constexpr CaseRun {name}[] = {{")
    for i in range(0, len(runs), 3):
        chunk = runs[i:i + 3]
        out.append("    " + ", ".join(f"{{0x{a:x}, {n}, {s}, {d}}}" for a, n, s, d in chunk) + ",")
    out.append("};")
    out.append("")


def emit_multi(out, name, entries):
    out.append(f"constexpr MultiMapping {name}[] = {{")
    for cp in sorted(entries):
        seq = entries[cp]
        assert 1 <= len(seq) <= 3
        cps = ", ".join(f"0x{c:x}" for c in seq)
        out.append(f"    {{0x{cp:x}, {len(seq)}, {{{cps}}}}},")
    out.append("};")
    out.append("")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ucd", default="/usr/share/unicode")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--out", default=os.path.join(root, "common", "unicode_tables_data.inc"))
    args = ap.parse_args()

    ucd = args.ucd
    cat, upper, lower, title = read_unicode_data(os.path.join(ucd, "UnicodeData.txt"))
    proplist = read_property_ranges(os.path.join(ucd, "PropList.txt"), ["White_Space"])
    derived = read_property_ranges(
        os.path.join(ucd, "DerivedCoreProperties.txt"),
        ["Alphabetic", "Grapheme_Extend", "Cased", "Case_Ignorable"])
    special = read_special_casing(os.path.join(ucd, "SpecialCasing.txt"))
    fold_simple, fold_full = read_case_folding(os.path.join(ucd, "CaseFolding.txt"))

    version = "unknown"
    with open(os.path.join(ucd, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        first = f.readline().strip()
        if first.startswith("# DerivedCoreProperties-"):
            version = first[len("# DerivedCoreProperties-"):].removesuffix(".txt")

    # Multi-character (or otherwise differing) full mappings: only where the full mapping is not
    # the simple one, so the lookup falls back to the simple runs for everything else.
    def differing(index, simple):
        out = {}
        for cp, seqs in special.items():
            seq = seqs[index]
            if seq != (simple.get(cp, cp),):
                out[cp] = seq
        return out

    special_lower = differing(0, lower)
    special_title = differing(1, title)
    special_upper = differing(2, upper)

    out = [
        "// Generated by scripts/gen_unicode_tables.py from the Unicode Character Database "
        f"{version};",
        "// do not edit. Included only by common/unicode_tables.cpp.",
        "// clang-format off",
        "",
        f'constexpr const char kUnicodeVersion[] = "{version}";',
        "",
    ]
    emit_u32_list(out, "kCategoryRuns", [(cp << 5) | c for cp, c in category_runs(cat)])
    emit_ranges(out, "kAlphabetic", derived["Alphabetic"])
    emit_ranges(out, "kGraphemeExtend", derived["Grapheme_Extend"])
    emit_ranges(out, "kCased", derived["Cased"])
    emit_ranges(out, "kCaseIgnorable", derived["Case_Ignorable"])
    emit_ranges(out, "kWhiteSpace", proplist["White_Space"])
    emit_case_runs(out, "kLowerRuns", case_runs(lower))
    emit_case_runs(out, "kUpperRuns", case_runs(upper))
    emit_case_runs(out, "kTitleRuns", case_runs(title))
    emit_case_runs(out, "kFoldRuns", case_runs(fold_simple))
    emit_multi(out, "kSpecialLower", special_lower)
    emit_multi(out, "kSpecialUpper", special_upper)
    emit_multi(out, "kSpecialTitle", special_title)
    emit_multi(out, "kSpecialFold", fold_full)
    out.append("// clang-format on")

    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
