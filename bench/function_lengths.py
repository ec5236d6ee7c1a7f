#!/usr/bin/python3
"""Lists the longest C++ functions under the given folders (default: src),
counting the lines from the signature to the closing brace, and the largest
files.  A reading of braces, not a parser: enough to keep functions short.

  bench/function_lengths.py [--most N] [--over LINES] [FOLDER...]
"""
import argparse
import os
import re

CONTROL = re.compile(r"\b(if|for|while|switch|catch|do|else|return)\s*$")


def strip(text):
    """The text with comments, strings and character literals blanked, line
    breaks kept, so braces inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "#" and (i == 0 or text[text.rfind("\n", 0, i) + 1:i].strip() == ""):
            # A preprocessor line, with its continuations.
            j = i
            while True:
                j = text.find("\n", j)
                if j < 0 or text[j - 1] != "\\":
                    break
                j += 1
            j = n if j < 0 else j
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    """(name, first line, line count) of every function body in the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = strip(f.read())
    found = []
    stack = []  # per open brace: (is a function body, start line, name)
    head = ""  # text since the last ; { or }
    head_line = 1
    line = 1
    in_function = 0
    for c in text:
        if c == "\n":
            line += 1
        if c == "{":
            body = head.strip()
            is_function = False
            name = ""
            if in_function == 0 and ")" in body and not CONTROL.search(body.split("(")[0]):
                m = re.search(r"([\w:~<>=!+\-*/\[\]]+)\s*\(", body)
                if m and not body.startswith(("namespace", "class", "struct", "enum", "union")):
                    is_function = True
                    name = m.group(1)
            stack.append((is_function, head_line, name))
            if is_function:
                in_function += 1
            head = ""
            head_line = line
        elif c == "}":
            if stack:
                is_function, start, name = stack.pop()
                if is_function:
                    in_function -= 1
                    found.append((name, start, line - start + 1))
            head = ""
            head_line = line
        elif c == ";":
            head = ""
            head_line = line
        else:
            if not head.strip() and not c.isspace():
                head_line = line
            head += c
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--most", type=int, default=15)
    parser.add_argument("--over", type=int, default=50)
    parser.add_argument("folders", nargs="*", default=["src"])
    args = parser.parse_args()
    rows, sizes = [], []
    for folder in args.folders:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                if not name.endswith((".cc", ".h", ".inc")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    sizes.append((sum(1 for _ in f), path))
                for fn, start, count in functions(path):
                    rows.append((count, f"{path}:{start}", fn))
    rows.sort(key=lambda r: (-r[0], r[1]))
    sizes.sort(key=lambda r: (-r[0], r[1]))
    over = [r for r in rows if r[0] > args.over]
    print(f"functions: {len(rows)}; over {args.over} lines: {len(over)}; "
          f"over 80 lines: {sum(1 for r in rows if r[0] > 80)}")
    for count, where, fn in rows[: args.most]:
        print(f"{count:5d}  {fn}  {where}")
    print("largest files:")
    for count, path in sizes[: args.most]:
        print(f"{count:5d}  {path}")


if __name__ == "__main__":
    main()
