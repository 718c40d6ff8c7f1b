#!/usr/bin/env python3
"""json_leaves.py FILE: reads FILE as one JSON document (RFC 8259) with
Python's own parser and prints every leaf of it, a line each, in document
order: its path (.devices[0].accel_range), a tab, and either "string", a tab
and the hex digits of the decoded string's UTF-8 bytes, or "literal", a tab
and the value as JSON (a number, true, false, null, or an empty [] or {}).
A test can so compare decoded strings exactly, control characters and all.

Stricter than json.load alone: the bytes must be UTF-8, the document must be
followed by nothing but white space, an object may not repeat a key, and
NaN, Infinity and lone UTF-16 surrogates are refused. Exit status 1, with
the reason on standard error, when FILE is not such a document."""
import json
import sys


def refuse(what):
    raise ValueError(what)


def unique_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        refuse("a key is repeated in an object")
    return dict(pairs)


def leaves(value, path):
    if isinstance(value, dict) and value:
        for key, item in value.items():
            yield from leaves(item, f"{path}.{key}")
    elif isinstance(value, list) and value:
        for index, item in enumerate(value):
            yield from leaves(item, f"{path}[{index}]")
    elif isinstance(value, str):
        # encode refuses a lone surrogate
        yield path, "string", value.encode("utf-8").hex()
    else:
        yield path, "literal", json.dumps(value)


def main():
    if len(sys.argv) != 2:
        print("usage: json_leaves.py FILE", file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as source:
            text = source.read().decode("utf-8")
        document = json.loads(text, object_pairs_hook=unique_keys,
                              parse_constant=lambda name: refuse(f"{name} is no JSON"))
        lines = ["\t".join(leaf) for leaf in leaves(document, "")]
    except (ValueError, UnicodeError) as error:
        print(f"json_leaves.py: not JSON: {error}", file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
