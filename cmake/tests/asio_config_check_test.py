#!/usr/bin/env python3
"""Table test of check_asio_config.py: each case writes a small tree of sources and its
compilation database, runs the check (on the command lines, or through the real preprocessor)
and asserts whether it passes and what its report says.

    asio_config_check_test.py CHECK_SCRIPT CXX_COMPILER ASIO_CONFIG_HPP
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK, COMPILER, CONFIG = sys.argv[1:4]
del sys.argv[1:4]

SETTINGS = ['-DASIO_STANDALONE', '-DASIO_HAS_STD_ALIGNED_ALLOC=1']
# asio first: nothing of the standard library is defined yet when asio settles its switches.
ASIO_FIRST = '#include <asio/detail/config.hpp>\n#include <cstdlib>\n'
# A standard header first, as most units start.
ASIO_SECOND = '#include <cstdlib>\n#include <asio/detail/config.hpp>\n'
NO_ASIO = '#include <cstdlib>\nint unused;\n'
MIXED = {'first.cpp': ASIO_FIRST, 'second.cpp': ASIO_SECOND, 'plain.cpp': NO_ASIO}


def every(files, flags):
    """The same flags for each unit of the files."""
    return {unit: flags for unit in files if unit.endswith('.cpp')}


# (name, files, {unit: extra flags}, preprocess, passes, texts the report holds)
CASES = [
    ('the preprocessor shows asio deciding on aligned allocation by include order',
     MIXED, every(MIXED, ['-DASIO_STANDALONE']),
     True, False,
     ['2 units include asio, configured differently', 'ASIO_HAS_STD_ALIGNED_ALLOC (undefined) in 1 '
      'units:\n  {root}/first.cpp\n', 'ASIO_HAS_STD_ALIGNED_ALLOC 1 in 1 units:\n  {root}/second.cpp\n']),
    ('the preprocessor shows one decision once the setting is on every command line',
     MIXED, every(MIXED, SETTINGS),
     True, True,
     ['2 of 3 units include asio, one configuration; ASIO_HAS_STD_ALIGNED_ALLOC is 1']),
    ('the preprocessor cannot read a unit',
     {'first.cpp': ASIO_FIRST, 'broken.cpp': '#include "missing.h"\n'},
     {'first.cpp': SETTINGS, 'broken.cpp': SETTINGS},
     True, False, ['could not read', '{root}/broken.cpp: ', 'missing.h']),
    ('the setting on every command line',
     MIXED, every(MIXED, SETTINGS),
     False, True,
     ['3 units, all compiled with -DASIO_STANDALONE -DASIO_HAS_STD_ALIGNED_ALLOC=1']),
    ('asio disabling std::aligned_alloc everywhere settles it too',
     {'first.cpp': ASIO_FIRST, 'second.cpp': ASIO_SECOND},
     {'first.cpp': ['-D', 'ASIO_DISABLE_STD_ALIGNED_ALLOC'],
      'second.cpp': ['-D', 'ASIO_DISABLE_STD_ALIGNED_ALLOC']},
     False, True, ['2 units, all compiled with -DASIO_DISABLE_STD_ALIGNED_ALLOC']),
    ('a unit without the setting, though it does not include asio',
     {'first.cpp': ASIO_FIRST, 'plain.cpp': NO_ASIO},
     {'first.cpp': SETTINGS, 'plain.cpp': []},
     False, False,
     ['compiled with different asio settings', 'settings (none) in 1 units:\n  {root}/plain.cpp\n',
      '1 units leave ASIO_HAS_STD_ALIGNED_ALLOC to asio\'s own detection',
      'ASIO_DISABLE_STD_ALIGNED_ALLOC for every unit:\n  {root}/plain.cpp\n']),
    ('one unit with a setting of its own',
     {'first.cpp': ASIO_FIRST, 'second.cpp': ASIO_SECOND},
     {'first.cpp': SETTINGS + ['-DASIO_ENABLE_HANDLER_TRACKING'], 'second.cpp': SETTINGS},
     False, False,
     ['settings -DASIO_STANDALONE -DASIO_HAS_STD_ALIGNED_ALLOC=1 '
      '-DASIO_ENABLE_HANDLER_TRACKING in 1 units:\n  {root}/first.cpp\n']),
    ('the same settings, none of them about aligned allocation',
     {'first.cpp': ASIO_FIRST, 'second.cpp': ASIO_SECOND},
     {'first.cpp': ['-DASIO_STANDALONE'], 'second.cpp': ['-DASIO_STANDALONE']},
     False, False, ['2 units leave ASIO_HAS_STD_ALIGNED_ALLOC to asio\'s own detection']),
    ('a header that changes a setting',
     {'first.cpp': '#include "config.h"\n' + ASIO_FIRST,
      'config.h': '#pragma once\n  #  undef ASIO_HAS_STD_ALIGNED_ALLOC\n'},
     {'first.cpp': SETTINGS},
     False, False, ['{root}/config.h:2: #  undef ASIO_HAS_STD_ALIGNED_ALLOC']),
    ('no unit below the folder', {}, {}, False, False, ['no unit of the compilation database']),
]


def write_tree(root, files, flags):
    for path, text in files.items():
        with open(os.path.join(root, path), 'w', encoding='utf-8') as f:
            f.write(text)
    entries = []
    for unit, extra in flags.items():
        args = [COMPILER, '-std=c++20'] + extra + ['-o', unit + '.o', '-c', unit]
        entries.append({'directory': root, 'file': unit, 'arguments': args})
    # One more unit outside the folder checked, which would fail any check.
    entries.append({'directory': os.path.dirname(root), 'file': 'elsewhere.cpp',
                    'command': f'{COMPILER} -o elsewhere.o -c elsewhere.cpp'})
    database = os.path.join(os.path.dirname(root), 'compile_commands.json')
    with open(database, 'w', encoding='utf-8') as f:
        json.dump(entries, f)
    return database


class AsioConfigCheckTest(unittest.TestCase):
    def test_cases(self):
        for name, files, flags, preprocess, passes, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                root = os.path.join(os.path.realpath(scratch), 'src')
                os.mkdir(root)
                database = write_tree(root, files, flags)
                run = [sys.executable, CHECK, '--compile-commands', database, '--jobs', '2']
                if preprocess:
                    run += ['--preprocess', '--config', CONFIG]
                result = subprocess.run(run + [root], capture_output=True, text=True)
                report = result.stdout + result.stderr
                self.assertEqual(result.returncode == 0, passes, report)
                for text in texts:
                    self.assertIn(text.format(root=root), report)


if __name__ == '__main__':
    unittest.main()
