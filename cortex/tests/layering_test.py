#!/usr/bin/env python3
"""Reads the #include lines of the service's sources and fails on an edge against the order
base -> config, logging -> runtime -> service/* -> server -> server/* -> cortex/ itself.

Every folder is a node of its own, service/providers/<driver>/ included. A folder may include
its own files, the folders of lower layers, and other folders of its own layer as long as those
folders do not include each other in a circle. Sources never include tests/ or bench/. Each
source opens its code in the namespace its folder names (orvane::cortex::<folder, / as ::>).
Prints every offending line as file:line: text.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
NAMESPACE = re.compile(r'^\s*(?:inline\s+)?namespace\s+([\w:]+)\s*\{')


def folder_of(path):
    """The folder (library) a path below cortex/ belongs to: "" for the root."""
    return '/'.join(path.split('/')[:-1])


def namespace_of(folder):
    return '::'.join(['orvane', 'cortex'] + (folder.split('/') if folder else []))


def rank(folder):
    if folder.split('/')[0] in ('tests', 'bench'):
        return None
    fixed = {'base': 0, 'config': 1, 'logging': 1, 'runtime': 2, 'server': 4, '': 6}
    if folder in fixed:
        return fixed[folder]
    if folder.startswith('service/'):
        return 3
    if folder.startswith('server/'):
        return 5
    return -1  # a folder the order does not know


def sources(root):
    for directory, dirs, files in os.walk(root):
        rel_dir = os.path.relpath(directory, root)
        top = rel_dir.split(os.sep)[0]
        if top in ('tests', 'bench', 'configs'):
            dirs[:] = []
            continue
        for name in sorted(files):
            if name.endswith(('.h', '.cpp')):
                yield os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, '/')


def check(root):
    problems = []
    edges = {}
    for path in sorted(sources(root)):
        source_folder = folder_of(path)
        source_rank = rank(source_folder)
        if source_rank == -1:
            problems.append(f'{path}: folder "{source_folder}" has no place in the layer order')
            continue
        opened = None
        with open(os.path.join(root, path), encoding='utf-8') as f:
            for number, line in enumerate(f, 1):
                if opened is None:
                    match = NAMESPACE.match(line)
                    if match:
                        opened = match.group(1)
                        expected = namespace_of(source_folder)
                        if opened != expected:
                            problems.append(f'{path}: namespace {opened} does not match its '
                                            f'folder, want {expected}')
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                if not os.path.exists(os.path.join(root, included)):
                    if os.path.exists(os.path.join(root, os.path.dirname(path), included)):
                        problems.append(f'{path}:{number}: include spelled relative to its '
                                        f'folder, spell it from cortex/: {line.strip()}')
                    continue  # generated or outside headers
                target = folder_of(included)
                target_rank = rank(target)
                where = f'{path}:{number}: {line.strip()}'
                if target_rank is None:
                    problems.append(f'{where}: production code includes {target}/')
                elif target_rank > source_rank:
                    problems.append(f'{where}: "{source_folder or "cortex"}" may not depend '
                                    f'on "{target or "cortex"}", a later layer')
                elif target != source_folder:
                    edges.setdefault(source_folder, {}).setdefault(target, where)
    # Folders of one layer may use each other one way only.
    def reaches(start, goal, seen):
        for next_folder in edges.get(start, {}):
            if next_folder == goal:
                return True
            if next_folder not in seen:
                seen.add(next_folder)
                if reaches(next_folder, goal, seen):
                    return True
        return False
    for source_folder, targets in sorted(edges.items()):
        for target, where in sorted(targets.items()):
            if reaches(target, source_folder, {target}):
                problems.append(f'{where}: "{source_folder}" and "{target}" depend on each '
                                f'other in a circle')
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f'{len(problems)} problem(s) against the layer order', file=sys.stderr)
        return 1
    print('layer order kept')
    return 0


if __name__ == '__main__':
    sys.exit(main())
