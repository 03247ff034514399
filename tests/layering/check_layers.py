#!/usr/bin/python3
"""The layers of the tree hold: what a lower layer may not take from the layers above it.

    check_layers.py <tree root> <link graph>

The foundation (source/util) takes nothing from the configuration or from anything built on it; the
user channel (source/ipc_us) takes nothing from the agent's components or from the programs. Both
the #include lines of a layer's files (quoted and angled, resolved as the compiler resolves them)
and the libraries its targets link, directly or through other libraries, are checked. The link
graph is the file the configure writes (tests/layering/CMakeLists.txt): one line per target, its
name, its source folder and its direct link dependencies, separated by tabs.

No file of source/ includes a header of the platform layer's Linux implementations (platform/linux)
but the wiring's, which chooses them: everywhere else a platform service is reached through its
interface (platform/<area>/). The libraries may still link the implementations, which define the
machine's services that the interfaces declare; only the includes are checked for this rule.

Each breach is printed with the file and line of the include, or with the chain of links; the exit
status is 1 when there is any, 2 when the tree or the graph is not what the check expects.
"""
import os
import re
import sys

# Layer -> the folders it may not take from.
RULES = [
    ("source/util", [
        "source/config", "source/kcomm", "source/ipc_us", "source/veyra_us", "source/providers",
        "source/status_us", "source/status_app", "source/status_windows", "source/veyrad_us_dsk",
        "source/speedtest_us_dsk", "source/purge_us", "apps"]),
    ("source/ipc_us", [
        "source/veyra_us", "source/providers", "source/status_us", "source/status_app", "source/status_windows",
        "source/veyrad_us_dsk", "source/speedtest_us_dsk", "source/purge_us", "apps"]),
]
# The platform layer's implementations, and the folders of source/ that may include them (the wiring).
PLATFORM_IMPLEMENTATIONS = "platform/linux"
WIRING = ["source/veyra_us/component-wiring"]
# Where the compiler looks for a quoted include after the includer's own folder, and for an angled one.
INCLUDE_ROOTS = ["source", "platform", "."]
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".cxx", ".ipp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def layer_files(root, layer):
    for directory, _, names in os.walk(os.path.join(root, layer)):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root)


def resolve(root, includer, kind, text):
    """The tree-relative path the include names, or None when it is not a file of the tree."""
    bases = ([os.path.dirname(includer)] if kind == '"' else []) + INCLUDE_ROOTS
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, text))
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def include_breaches(root, layer, forbidden, exempt=()):
    breaches = []
    count = 0
    for path in layer_files(root, layer):
        if any(under(path, folder) for folder in exempt):
            continue
        count += 1
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, text = match.groups()
                target = resolve(root, path, kind, text)
                if target is None:
                    # A header that is gone still names its layer: "config/X.h" is source/config's.
                    base = os.path.dirname(path) if text.startswith(".") else "source"
                    target = os.path.normpath(os.path.join(base, text))
                for folder in forbidden:
                    if under(target, folder):
                        breaches.append(f"{path}:{number}: includes {text} ({folder})")
                        break
    return count, breaches


def read_graph(path):
    graph = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 2 or not fields[0]:
                continue
            deps = [d for d in (fields[2].split(";") if len(fields) > 2 else []) if d]
            graph[fields[0]] = (fields[1], deps)
    return graph


def link_breaches(graph, layer, forbidden):
    breaches = []
    targets = sorted(t for t, (folder, _) in graph.items() if under(folder, layer))
    for start in targets:
        # Breadth first, so that the chain printed is a shortest one.
        # A forbidden library is reported and not walked into: it explains whatever lies behind it.
        chains = {start: [start]}
        queue = [start]
        while queue:
            current = queue.pop(0)
            for dep in graph[current][1]:
                if dep not in graph or dep in chains:
                    continue
                chains[dep] = chains[current] + [dep]
                bad = next((f for f in forbidden if under(graph[dep][0], f)), None)
                if bad:
                    breaches.append(f"{start} ({graph[start][0]}) links {dep} ({bad}): " + " -> ".join(chains[dep]))
                else:
                    queue.append(dep)
    return targets, breaches


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    root, graph_path = argv[1], argv[2]
    graph = read_graph(graph_path)
    failed = False
    for layer, forbidden in RULES:
        count, breaches = include_breaches(root, layer, forbidden)
        targets, link = link_breaches(graph, layer, forbidden)
        # A check that sees nothing passes for the wrong reason: a moved layer or an empty graph.
        if count == 0 or not targets:
            print(f"{layer}: {count} files and {len(targets)} targets found; the check cannot hold", file=sys.stderr)
            return 2
        for breach in breaches + link:
            print(breach)
        failed = failed or bool(breaches or link)
        print(f"{layer}: {count} files, {len(targets)} targets, {len(breaches)} include and {len(link)} link breaches")
    count, breaches = include_breaches(root, "source", [PLATFORM_IMPLEMENTATIONS], WIRING)
    if count == 0:
        print("source: no files found; the check cannot hold", file=sys.stderr)
        return 2
    for breach in breaches:
        print(breach)
    failed = failed or bool(breaches)
    print(f"source: {count} files outside the wiring, {len(breaches)} includes of {PLATFORM_IMPLEMENTATIONS}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
