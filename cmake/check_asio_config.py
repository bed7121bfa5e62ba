#!/usr/bin/env python3
"""Fails when asio can be configured differently in two translation units.

Asio settles its switches (ASIO_HAS_*) in asio/detail/config.hpp from what the compiler and the
standard library have defined by then. Whether std::aligned_alloc is there is read from a macro
that only a standard header defines, so a unit that includes asio before any standard header
decides otherwise than its neighbours. The two compile asio's inline allocation functions
differently and the program keeps one copy of each at random: memory one unit took with
std::aligned_alloc, another gives back with operator delete.

The units checked are those of the compilation database whose sources lie below the given
folders. By default the check reads their command lines and the folders' files, which takes
milliseconds and holds for every unit at once:
  - every unit carries the same asio settings (-D/-U of ASIO_* macros), and they settle the
    aligned allocation (ASIO_HAS_STD_ALIGNED_ALLOC or ASIO_DISABLE_STD_ALIGNED_ALLOC), which
    config.hpp then leaves alone;
  - no file below the folders defines or undefines an ASIO_* macro, so nothing changes a
    setting between the command line and the end of a unit.
--preprocess runs each unit through the preprocessor with its own command line (-E -dM)
instead and compares, among the units that include config.hpp, every switch config.hpp can
define. It shows what the compiler really decided, at the cost of a preprocessor run per unit.

    check_asio_config.py --compile-commands build/compile_commands.json \
        [--preprocess --config /usr/include/asio/detail/config.hpp [--jobs N]] FOLDER...
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ALIGNED_ALLOC = 'ASIO_HAS_STD_ALIGNED_ALLOC'
ALIGNED_ALLOC_SETTINGS = (ALIGNED_ALLOC, 'ASIO_DISABLE_STD_ALIGNED_ALLOC')
CONFIG_GUARD = 'ASIO_DETAIL_CONFIG_HPP'
UNDEFINED = '(undefined)'
DEFINE = re.compile(r'^#define (\w+)(?: (.*))?$')
CONFIG_SWITCH = re.compile(r'^\s*#\s*define\s+(ASIO_HAS_\w+)', re.MULTILINE)
SOURCE_SETTING = re.compile(r'^\s*#\s*(?:define|undef)\s+ASIO_\w+')
SOURCE_SUFFIXES = ('.h', '.hpp', '.hh', '.hxx', '.inl', '.ipp', '.c', '.cc', '.cpp', '.cxx')
# Arguments that name the compiler's outputs, and the ones that take the next argument along.
DROPPED = {'-c', '-MD', '-MMD'}
DROPPED_WITH_VALUE = {'-o', '-MF', '-MT', '-MQ'}


def arguments(entry):
    return entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])


def units_of(compile_commands, folders):
    """{source path: database entry} for the units below the folders."""
    with open(compile_commands, encoding='utf-8') as f:
        entries = json.load(f)
    units = {}
    for entry in entries:
        path = os.path.realpath(os.path.join(entry['directory'], entry['file']))
        if any(os.path.commonpath([path, folder]) == folder for folder in folders):
            units[path] = entry  # a source compiled twice: one command stands for it
    return units


def grouped(values):
    """{value: [units]}, the smallest group first."""
    groups = {}
    for unit, value in sorted(values.items()):
        groups.setdefault(value, []).append(unit)
    return dict(sorted(groups.items(), key=lambda item: len(item[1])))


def print_groups(title, groups):
    for value, holders in groups.items():
        print(f'{title}{value} in {len(holders)} units:')
        for unit in holders:
            print(f'  {unit}')


# The command lines and the files.

def asio_settings(args):
    """The -D/-U of ASIO_* macros a command line gives, in its order."""
    settings = []
    for i, arg in enumerate(args):
        for flag in ('-D', '-U'):
            if arg == flag and i + 1 < len(args):
                arg = flag + args[i + 1]
            if arg.startswith(flag + 'ASIO_'):
                settings.append(arg)
    return tuple(settings)


def settles_aligned_alloc(settings):
    names = {s[2:].split('=')[0] for s in settings if s.startswith('-D')}
    return any(name in names for name in ALIGNED_ALLOC_SETTINGS)


def source_settings(folders):
    """file:line: text for each line below the folders that defines or undefines an ASIO_*
    macro."""
    found = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        if SOURCE_SETTING.match(line):
                            found.append(f'{path}:{number}: {line.strip()}')
    return found


def check_command_lines(units, folders):
    settings = {unit: asio_settings(arguments(entry)) for unit, entry in units.items()}
    groups = grouped({unit: ' '.join(s) or '(none)' for unit, s in settings.items()})
    failed = False
    if len(groups) > 1:
        print('asio check: the units are compiled with different asio settings:')
        print_groups('settings ', groups)
        failed = True
    unsettled = sorted(unit for unit, s in settings.items() if not settles_aligned_alloc(s))
    if unsettled:
        print(f'asio check: {len(unsettled)} units leave {ALIGNED_ALLOC} to asio\'s own '
              'detection, which depends on what was included before asio; define '
              f'{" or ".join(ALIGNED_ALLOC_SETTINGS)} for every unit:')
        print('\n'.join(f'  {unit}' for unit in unsettled))
        failed = True
    in_sources = source_settings(folders)
    if in_sources:
        print('asio check: asio is set on the command line only; these lines change a setting '
              'for the units that include them:')
        print('\n'.join(in_sources))
        failed = True
    if failed:
        return 1
    print(f'asio check: {len(units)} units, all compiled with {next(iter(groups))}')
    return 0


# The preprocessor.

def config_switches(config_path):
    """The ASIO_HAS_* names asio's configuration header can define."""
    with open(config_path, encoding='utf-8') as f:
        return set(CONFIG_SWITCH.findall(f.read()))


def preprocessor_command(args):
    """The unit's own compile command, turned into a run that prints the macros it ends with."""
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg in DROPPED_WITH_VALUE:
            skip = True
        elif arg not in DROPPED and not arg.startswith('-o'):
            out.append(arg)
    return out[:1] + ['-E', '-dM'] + out[1:]


def unit_macros(entry):
    """(macros, error): every macro defined at the end of the unit, by name."""
    run = subprocess.run(preprocessor_command(arguments(entry)), cwd=entry['directory'],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr.strip() or f'the preprocessor exited with {run.returncode}'
    macros = {}
    for line in run.stdout.splitlines():
        match = DEFINE.match(line)
        if match:
            macros[match.group(1)] = (match.group(2) or '').strip()
    return macros, None


def check_preprocessed(units, config, jobs):
    switches = config_switches(config)
    asio_units, unreadable = {}, []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        results = pool.map(lambda item: (item[0], unit_macros(item[1])), sorted(units.items()))
        for unit, (macros, error) in results:
            if error is not None:
                unreadable.append(f'{unit}: {error}')
            elif CONFIG_GUARD in macros:
                asio_units[unit] = macros
    if unreadable:
        print('asio check: units the preprocessor could not read (is the tree built?):')
        print('\n'.join(unreadable))
        return 1
    if not asio_units:
        print(f'asio check: none of the {len(units)} units includes asio')
        return 1
    differing = {}
    for switch in sorted(switches):
        groups = grouped({u: m.get(switch, UNDEFINED) for u, m in asio_units.items()})
        if len(groups) > 1:
            differing[switch] = groups
    if differing:
        print(f'asio check: {len(asio_units)} units include asio, configured differently:')
        for switch, groups in differing.items():
            print_groups(f'{switch} ', groups)
        return 1
    value = next(iter(asio_units.values())).get(ALIGNED_ALLOC, UNDEFINED)
    print(f'asio check: {len(asio_units)} of {len(units)} units include asio, one '
          f'configuration; {ALIGNED_ALLOC} is {value}')
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--compile-commands', required=True)
    parser.add_argument('--preprocess', action='store_true',
                        help='compare what the preprocessor decided in each unit')
    parser.add_argument('--config', help='asio/detail/config.hpp, for --preprocess')
    parser.add_argument('--jobs', type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument('folders', nargs='+')
    args = parser.parse_args(argv)
    if args.preprocess and not args.config:
        parser.error('--preprocess needs --config')

    folders = [os.path.realpath(folder) for folder in args.folders]
    units = units_of(args.compile_commands, folders)
    if not units:
        print('asio check: no unit of the compilation database lies below '
              + ', '.join(args.folders))
        return 1
    if args.preprocess:
        return check_preprocessed(units, args.config, args.jobs)
    return check_command_lines(units, folders)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
