#!/usr/bin/env python3
"""check_declared.py MARKER HEADER... -- EXPORTS...: the headers and the export lists name the
same symbols.

Every symbol of the export lists (one a line, '#' starts a comment) must be declared with
MARKER in one of the headers, and every declaration that carries MARKER must be in an
export list.  For kgw_url.so the marker is KGW_API and the headers are the installed ones
(include/kgw/*.h); for kssl_us.so it is KSSL_ENTRY in net/kssl_provider.h, where the SSL
layer declares the library's entry points.

A declaration runs from the marker to the next ';'.  Its symbol is the assembler label
when it has one (__asm__("export")), else the name before the parameter list (functions)
or before the array bounds or the ';' (objects).  The KGW_FILE64 labels only bind a plain
name to its ...64 entry point, which the header declares on its own.
"""
import re
import sys

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"


def strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # Preprocessor lines (with their continuations) declare nothing.
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
    return text


def declared(marker, headers):
    names = {}
    for path in headers:
        with open(path) as f:
            text = strip(f.read())
        for found in re.finditer(r"\b" + marker + r"\b([^;]*);", text):
            decl = found.group(1)
            label = re.search(r'__asm__\s*\(\s*"([^"]+)"\s*\)', decl)
            if label:
                name = label.group(1)
            else:
                decl = re.sub(r"\bKGW_FILE64(_R)?\s*\([^)]*\)", " ", decl)
                decl = re.sub(r"\bKGW_NOEXCEPT\b", " ", decl)
                at = decl.find("(")
                head = decl[:at] if at >= 0 else decl.split("[")[0].split("=")[0]
                idents = re.findall(IDENT, head)
                if not idents:
                    print(f"{path}: cannot read the declaration '{marker}{decl};'")
                    names.setdefault("?", path)
                    continue
                name = idents[-1]
            names.setdefault(name, path)
    return names


def exported(lists):
    names = {}
    for path in lists:
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    names.setdefault(line, path)
    return names


def main():
    marker, args = sys.argv[1], sys.argv[2:]
    split = args.index("--")
    headers, lists = args[:split], args[split + 1:]
    decl, exp = declared(marker, headers), exported(lists)
    status = 0
    for name in sorted(set(exp) - set(decl)):
        print(f"{exp[name]}: {name} is exported but no header declares it with {marker}")
        status = 1
    for name in sorted(set(decl) - set(exp)):
        print(f"{decl[name]}: {name} is declared with {marker} but in no export list")
        status = 1
    if status == 0:
        print(f"headers and export lists agree: {len(exp)} symbols")
    return status


if __name__ == "__main__":
    sys.exit(main())
