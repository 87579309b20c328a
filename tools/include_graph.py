#!/usr/bin/env python3
"""The include graph of the C++ sources, folder by folder, and the layer
rules it must keep:

  - folders depend one way, bottom to top: app/platform and resources;
    base; recovery, web and tftp, siblings that none includes another;
    app; test drivers (tests/, bench/, fuzz/) sit above all and no
    product file includes them;
  - no circle of files, within a folder or across folders;
  - outside app/platform/, only app/platform/platform.h of the platform is
    included (never its host or win32 internals), and no file names _WIN32.

    tools/include_graph.py [--root DIR] [--check]

Prints each folder with the folders it includes and how many includes go
there, then every broken rule. Exits 1 when a rule is broken (with --check
the listing is left out)."""

import argparse
import os
import re
import subprocess
import sys

# Bottom to top. A file belongs to the longest prefix that matches.
LAYERS = [
    ("app/platform", 0),
    ("resources", 0),
    ("base", 1),
    ("recovery", 2),
    ("web", 2),
    ("tftp", 2),
    ("app", 4),
    ("bench", 9),
    ("fuzz", 9),
    ("tests", 9),
]
TEST_RANK = 9
SOURCE_ENDINGS = (".c", ".cpp", ".h", ".rc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    best = None
    for prefix, rank in LAYERS:
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, rank)
    return best


def source_files(root):
    """The tracked sources (or, outside a checkout, every source below)."""
    try:
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others",
             "--exclude-standard"], capture_output=True, text=True, check=True)
        names = listed.stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, _, files in os.walk(root):
            for name in files:
                names.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(n.replace(os.sep, "/") for n in names
                  if n.endswith(SOURCE_ENDINGS) and not n.startswith("build/")
                  and os.path.isfile(os.path.join(root, n)))


def resolve(root, including, name):
    """The repository path an include names: beside the file first, then
    from the root; None for a file outside the tree (a generated one)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), name))
    for candidate in (beside, os.path.normpath(name)):
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def read_graph(root, files):
    edges = {}
    names_win32 = []
    for path in files:
        targets = []
        with open(os.path.join(root, path), encoding="utf-8",
                  errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if match:
                    target = resolve(root, path, match.group(1))
                    if target:
                        targets.append((target, number))
                elif "_WIN32" in line:
                    names_win32.append((path, number))
        edges[path] = targets
    return edges, names_win32


def include_circles(edges):
    """Strongly connected sets of more than one file, or a file that
    includes itself (Tarjan's algorithm, written iteratively)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]
    for start in edges:
        if start in index:
            continue
        work = [(start, iter(edges.get(start, [])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child, _ in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(edges.get(child, []))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                self_include = any(child == node
                                   for child, _ in edges.get(node, []))
                if len(group) > 1 or self_include:
                    found.append(sorted(group))
    return found


def broken_rules(edges, names_win32):
    problems = []
    for path, targets in sorted(edges.items()):
        here = layer_of(path)
        for target, line in targets:
            there = layer_of(target)
            where = "%s:%d includes %s" % (path, line, target)
            if here is None or there is None:
                continue
            if there[1] > here[1]:
                problems.append("%s: %s is above %s" % (where, there[0],
                                                        here[0]))
            elif (there[1] == here[1] and there[0] != here[0]
                  and here[1] < TEST_RANK):
                problems.append("%s: %s and %s are siblings" % (where, here[0],
                                                                there[0]))
            in_platform = here[0] == "app/platform"
            internal = target.startswith(("app/platform/host/",
                                          "app/platform/win32/"))
            if internal and not in_platform and here[1] < TEST_RANK:
                problems.append("%s: platform internals outside the platform"
                                % where)
    for path, line in names_win32:
        layer = layer_of(path)
        if layer and layer[0] != "app/platform" and layer[1] < TEST_RANK:
            problems.append("%s:%d names _WIN32 outside app/platform/"
                            % (path, line))
    for group in include_circles(edges):
        folders = {os.path.dirname(m) for m in group}
        where = "across folders" if len(folders) > 1 else "within a folder"
        problems.append("circle %s: %s" % (where, " -> ".join(group)))
    return problems


def folder_listing(edges):
    lines = []
    by_folder = {}
    for path, targets in edges.items():
        folder = os.path.dirname(path) or "."
        counts = by_folder.setdefault(folder, {})
        for target, _ in targets:
            other = os.path.dirname(target) or "."
            if other != folder:
                counts[other] = counts.get(other, 0) + 1

    def order(folder):
        layer = layer_of(folder)
        return (layer[1] if layer else 99, folder)

    for folder in sorted(by_folder, key=order):
        counts = by_folder[folder]
        listed = ", ".join("%s (%d)" % (f, counts[f])
                           for f in sorted(counts, key=order))
        lines.append("%-24s -> %s" % (folder, listed or "(nothing)"))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(
        os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--check", action="store_true",
                        help="print only the broken rules")
    args = parser.parse_args()
    edges, names_win32 = read_graph(args.root, source_files(args.root))
    if not args.check:
        print("\n".join(folder_listing(edges)))
        print()
    problems = broken_rules(edges, names_win32)
    for problem in problems:
        print("BROKEN " + problem)
    if not problems:
        print("layers kept: %d files, no upward include, no circle of files"
              % len(edges))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
