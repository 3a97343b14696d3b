#!/usr/bin/env python3
"""Lists the longest C++ functions and files under the given folders.

    scripts/sizes.py [--top N] [--over LINES] [folder ...]   (default: src)

A function's length runs from the first line of its signature to its closing
brace, both counted. Braces at namespace or class level that follow "=" and no
parameter list (tables of data) are listed apart, since a table may be long.
The reading is lexical (comments, strings and character literals are blanked
first), which is all the project's own code needs.
"""

import argparse
import os
import re
import sys

SOURCE_ENDINGS = (".cpp", ".hpp", ".h")
SCOPE_WORDS = re.compile(r"\b(namespace|class|struct|union|enum)\b")
CONTROL_WORDS = re.compile(r"^\s*(if|for|while|switch|catch|do|else|try)\b")


def blank(text):
    """Replaces comments and literals by spaces, keeping every newline."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_end = text.find("(", i + 2)
            delimiter = text[i + 2:open_end]
            j = text.find(")" + delimiter + '"', open_end)
            j = n if j < 0 else j + len(delimiter) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + '"')
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def measure(path):
    """Returns ([(lines, name, line)] of functions, [(lines, name, line)] of tables)."""
    with open(path, encoding="utf-8") as f:
        text = blank(f.read())
    functions, tables = [], []
    head_start = 0
    stack = []  # kind of each open brace: "scope", "body" or "table"
    body_start = None
    parentheses = 0  # braces inside a signature's parentheses are default values
    for i, c in enumerate(text):
        if stack and stack[-1] in ("body", "table"):
            if c == "{":
                stack.append("inner")
            elif c == "}":
                kind = stack.pop()
                if kind in ("body", "table"):
                    first = text.count("\n", 0, body_start[0]) + 1
                    last = text.count("\n", 0, i) + 1
                    (functions if kind == "body" else tables).append((last - first + 1, body_start[1], first))
                    head_start = i + 1
            continue
        if stack and stack[-1] == "inner":
            if c == "{":
                stack.append("inner")
            elif c == "}":
                stack.pop()
            continue
        if c in "()":
            parentheses = max(0, parentheses + (1 if c == "(" else -1))
            continue
        if parentheses:
            continue
        if c == ";" or (c == ":" and text[i - 1:i + 1] != "::" and text[i:i + 2] != "::" and re.search(r"\b(public|private|protected)\s*$", text[head_start:i])):
            head_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            head_start = i + 1
        elif c == "{":
            head = text[head_start:i]
            stripped = head.strip()
            offset = head_start + (len(head) - len(head.lstrip()))
            before_parameters = re.sub(r"\boperator\s*\S+?\s*$", "operator", stripped.split("(", 1)[0])
            if "(" not in stripped and (SCOPE_WORDS.search(stripped) or stripped.startswith("extern")):
                stack.append("scope")
                head_start = i + 1
            elif "(" in stripped and "=" not in before_parameters and not CONTROL_WORDS.match(stripped):
                name = re.sub(r"\s+", " ", before_parameters).split(" ")[-1] or stripped[:40]
                stack.append("body")
                body_start = (offset, name)
            else:
                name = re.sub(r"\s+", " ", stripped.split("=", 1)[0].strip()).split(" ")[-1]
                stack.append("table")
                body_start = (offset, name)
    return functions, tables


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--over", type=int, default=None, help="list every function longer than this")
    parser.add_argument("folders", nargs="*", default=["src"])
    options = parser.parse_args()

    files, functions, tables = [], [], []
    for folder in options.folders:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    files.append((sum(1 for _ in f), path))
                found, data = measure(path)
                functions += [(n, f"{path}:{line} {fn}") for n, fn, line in found]
                tables += [(n, f"{path}:{line} {tn}") for n, tn, line in data]

    def show(title, rows, limit):
        print(title)
        for n, where in sorted(rows, key=lambda r: (-r[0], r[1]))[:limit]:
            print(f"{n:6}  {where}")
        print()

    show(f"Longest files (of {len(files)})", files, options.top)
    show(f"Longest functions (of {len(functions)})", functions, options.top)
    show("Longest tables of data", tables, 5)
    if options.over is not None:
        over = [r for r in functions if r[0] > options.over]
        show(f"Functions over {options.over} lines: {len(over)}", over, len(over))


if __name__ == "__main__":
    sys.exit(main())
