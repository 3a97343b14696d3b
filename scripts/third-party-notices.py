#!/usr/bin/env python3
"""Writes the licence notices of the libraries built into a program, taken
from the Debian packages' own copyright files at build time.

  third-party-notices.py --title TEXT [--own LICENSE] [--boost NINJA_BUILD_DIR]
                         [--section 'HEADING=FILE'...] [--text 'HEADING=FILE'...]
                         [--crlf] OUT

--own       the program's own licence, put first (the Debian copyright file).
--boost     Boost is header-only: the headers the build read (from Ninja's
            dependency log) pick their paragraphs out of Boost's machine-
            readable copyright file, so only what is in the program is listed.
--section   the whole copyright file of the package that holds FILE (a
            library or header that was linked or compiled in), under HEADING.
            Packages whose copyright files are the same are listed once.
--text      a licence kept in the source tree (FILE), whole, under HEADING:
            for what is built in but whose package's copyright file does not
            carry its licence as published (RE2's Unicode tables).
--crlf      CR LF line ends, for the Windows zip (its other texts have them).
"""
import argparse
import fnmatch
import hashlib
import os
import re
import subprocess
import sys

RULE = "=" * 78


def owner(path):
    """The installed package that holds path, and its version."""
    real = os.path.realpath(path)
    for p in (path, real):
        r = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        if r.returncode == 0:
            pkg = r.stdout.split(":")[0].split(",")[0].strip()
            break
    else:
        sys.exit(f"third-party-notices: no installed package holds {path}")
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg],
                             capture_output=True, text=True, check=True).stdout
    return pkg, version


def copyright_file(pkg):
    f = f"/usr/share/doc/{pkg.split(':')[0]}/copyright"
    if not os.path.isfile(f):
        sys.exit(f"third-party-notices: {f} is missing")
    return f


def paragraphs(text):
    """DEP-5 paragraphs as dicts of field -> (first line, continuation lines)."""
    out = []
    for block in re.split(r"\n\s*\n", text):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and name:
                fields[name][1].append(line)
            elif ":" in line:
                name, _, value = line.partition(":")
                fields[name] = (value.strip(), [])
        if fields:
            out.append(fields)
    return out


def boost_headers(build_dir):
    deps = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True,
                          text=True, check=True).stdout
    headers = set()
    for line in deps.splitlines():
        m = re.search(r"(?:^|/)(boost/[^\s]+)$", line.strip())
        if m and ("/boost-include/boost/" in line or "/usr/include/boost/" in line):
            headers.add(m.group(1))
    if not headers:
        sys.exit(f"third-party-notices: no Boost header in the dependency log of {build_dir}")
    return sorted(headers)


def boost_section(build_dir):
    pkg, version = owner("/usr/include/boost/version.hpp")
    cfile = copyright_file(pkg)
    paras = paragraphs(open(cfile, encoding="utf-8").read())
    files_paras = [p for p in paras if "Files" in p]
    licences = {p["License"][0]: p["License"][1] for p in paras
                if "License" in p and "Files" not in p}
    # Explicit paths (most of the file) by path and by the installed header
    # they become; the few glob patterns are tried one by one.
    by_header, explicit, globs = {}, {}, []
    for i, p in enumerate(files_paras):
        first, rest = p["Files"]
        for path in [first] + [r.strip() for r in rest]:
            if re.search(r"[*?]", path):
                globs.append((path.replace("[", "[[]"), i))
                continue
            explicit[path] = i
            if "/include/boost/" in path:
                by_header[path[path.index("/include/boost/") + len("/include/"):]] = path
    used = {}
    headers = boost_headers(build_dir)
    for h in headers:
        module = re.sub(r"\.hpp$", "", h.split("/")[1])
        source = by_header.get(h, f"libs/{module}/include/{h}")
        # The last paragraph that matches wins.
        hits = [i for pat, i in globs if fnmatch.fnmatchcase(source, pat)]
        if source in explicit:
            hits.append(explicit[source])
        if not hits:
            sys.exit(f"third-party-notices: no paragraph of {cfile} covers {source}")
        match = files_paras[max(hits)]
        lic = match["License"][0]
        holders = used.setdefault(lic, set())
        first, rest = match["Copyright"]
        holders.update(x.strip() for x in [first] + rest if x.strip())
        if match["License"][1]:
            licences.setdefault(lic, match["License"][1])
    out = [RULE, f"Boost ({pkg} {version})", RULE, "",
           f"The program is built from {len(headers)} Boost headers. "
           f"Their copyright lines and licences, from {cfile}:", ""]
    for lic in sorted(used):
        out.append("Copyright:")
        out += [f" {h}" for h in sorted(used[lic])]
        out.append(f"License: {lic}")
        out.append("")
    # A licence may be an expression ("BSL-1.0 and OldBoost1"): each of its
    # names once, with its text.
    names = sorted({n for lic in used for n in re.split(r"\s+(?:and|or)\s+|[,()]", lic) if n.strip()})
    for name in names:
        if name not in licences:
            sys.exit(f"third-party-notices: {cfile} has no text for the licence {name}")
        out += [f"License: {name}"] + licences[name] + [""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--title", required=True)
    ap.add_argument("--own")
    ap.add_argument("--boost")
    ap.add_argument("--section", action="append", default=[])
    ap.add_argument("--text", action="append", default=[])
    ap.add_argument("--crlf", action="store_true")
    ap.add_argument("out")
    a = ap.parse_args()

    parts = [a.title, ""]
    if a.own:
        parts += [open(a.own, encoding="utf-8").read().rstrip("\n"), ""]
    if a.boost:
        parts.append(boost_section(a.boost))
    seen = {}
    for s in a.section:
        heading, _, path = s.partition("=")
        pkg, version = owner(path)
        text = open(copyright_file(pkg), encoding="utf-8").read().rstrip("\n")
        digest = hashlib.sha256(text.encode()).hexdigest()
        if digest in seen:
            if heading not in seen[digest][0]:
                seen[digest][0].append(heading)
            continue
        seen[digest] = ([heading], pkg, version, text)
    for headings, pkg, version, text in seen.values():
        parts += [RULE, "; ".join(headings), f"(Debian package {pkg} {version}, "
                  f"/usr/share/doc/{pkg}/copyright)", RULE, "", text, ""]
    for s in a.text:
        heading, _, path = s.partition("=")
        text = open(path, encoding="utf-8").read().rstrip("\n")
        parts += [RULE, heading, RULE, "", text, ""]
    with open(a.out, "w", encoding="utf-8", newline="\r\n" if a.crlf else "\n") as f:
        f.write("\n".join(parts).rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
