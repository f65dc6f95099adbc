#!/usr/bin/env python3
"""check_layers.py SOURCE_DIR TABLE: every #include of the library's sources and headers
keeps to the layers.

TABLE is kgw_layers.txt, which cmake/KgwModule.cmake writes from the modules' declarations
(kgw_add_module: folder, DEPS, HEADERS, INTERNAL_HEADERS, SHARES).  The rules:

  * every header in include/kgw/ and include/kgw/internal/ belongs to exactly one module;
  * a file of module M includes headers of M itself, or of a module that M names in DEPS
    (directly; reaching a module through another one's DEPS is not enough);
  * of another module it includes the public headers (include/kgw/), the internal headers
    (include/kgw/internal/) and the folder headers that module SHARES, never the other
    files of its folder;
  * a public header includes public headers only, since include/kgw/internal/ and the
    source folders are not installed;
  * every include in quotes names a file of the tree (nothing found through a path that
    happens to lie on the compiler's search path, such as "../other/x.h").

The compiler enforces most of this already (each module sees only its own view of the
headers); this check also covers the transitive reach the view allows, files that no
configuration compiles, and the public headers.  It prints every breach and exits 1.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def read_table(path):
    modules, current = {}, None
    with open(path) as table:
        for line in table:
            words = line.split()
            if not words:
                continue
            key, values = words[0], words[1:]
            if key == "module":
                current = values[0]
                modules[current] = {"deps": [], "public": [], "internal": [], "shares": []}
            else:
                modules[current][key] = values[0] if key == "dir" else values
    return modules


def main():
    root, table_path = sys.argv[1], sys.argv[2]
    modules = read_table(table_path)
    errors = []
    owner = {}  # path relative to the source root -> (module, kind)
    for name, m in modules.items():
        for h in m["public"]:
            owner["include/" + h] = (name, "public")
        for h in m["internal"]:
            owner["include/" + h] = (name, "internal")
        for h in m["shares"]:
            owner[m["dir"] + "/" + h] = (name, "shared")
    dir_owner = {m["dir"]: name for name, m in modules.items()}

    # Every header of include/ is declared by one module.
    for sub, kind in (("include/kgw", "public"), ("include/kgw/internal", "internal")):
        for f in sorted(os.listdir(os.path.join(root, sub))):
            rel = sub + "/" + f
            if os.path.isfile(os.path.join(root, rel)) and rel not in owner:
                errors.append(f"{rel}: no module declares this {kind} header "
                              f"({'HEADERS' if kind == 'public' else 'INTERNAL_HEADERS'})")

    def classify(rel):
        """(module, kind) of a file of the tree, or None."""
        if rel in owner:
            return owner[rel]
        top = rel.split("/", 1)[0]
        if top in dir_owner:
            return (dir_owner[top], "private")
        return None

    files = []
    for name, m in modules.items():
        d = os.path.join(root, m["dir"])
        for f in sorted(os.listdir(d)):
            if f.endswith((".h", ".c", ".cpp", ".inc")):
                files.append(m["dir"] + "/" + f)
    files += sorted(k for k in owner if k.startswith("include/"))

    checked = 0
    for rel in files:
        me, my_kind = classify(rel)
        deps = modules[me]["deps"]
        with open(os.path.join(root, rel), errors="replace") as src:
            for number, line in enumerate(src, 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                quote, name = found.groups()
                here = os.path.normpath(os.path.join(os.path.dirname(rel), name))
                if quote == '"' and os.path.isfile(os.path.join(root, here)):
                    target = here
                elif os.path.isfile(os.path.join(root, "include", name)):
                    target = os.path.normpath("include/" + name)
                elif os.path.isfile(os.path.join(root, name)):
                    target = os.path.normpath(name)
                else:
                    if quote == '"':
                        errors.append(f"{rel}:{number}: \"{name}\" is no file of the tree")
                    continue  # a system header
                checked += 1
                where = f"{rel}:{number}: {me} includes {target}"
                info = classify(target)
                if info is None:
                    errors.append(f"{where}, which belongs to no module")
                    continue
                them, kind = info
                if my_kind == "public" and kind != "public":
                    errors.append(f"{where}: an installed header may include public "
                                  f"headers only ({target} is {kind} to {them})")
                    continue
                if them == me:
                    continue
                if them not in deps:
                    errors.append(f"{where}, a header of {them}, which {me} does not "
                                  f"declare (DEPS {' '.join(deps) or 'none'})")
                elif kind == "private":
                    errors.append(f"{where}, a file of {them}'s own folder that {them} "
                                  f"does not share (SHARES)")

    if errors:
        print("\n".join(errors))
        print(f"{len(errors)} breach(es) of the layers")
        return 1
    print(f"layers kept: {checked} includes in {len(files)} files")
    for name, m in modules.items():
        print(f"  {name:<12} DEPS {' '.join(m['deps']) or '-'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
