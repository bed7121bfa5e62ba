#!/usr/bin/env python3
"""Table test of layering_test.py: each case writes a minimal cortex/ tree that breaks the
rules in one place and asserts the checker's exact complaint; the clean tree passes."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering_test  # noqa: E402

# A tree that keeps every rule: one file per layer, each in its folder's namespace.
CLEAN = {
    'base/expected.h': 'namespace orvane::cortex::base {\n}\n',
    'runtime/pool.h': '#include "base/expected.h"\nnamespace orvane::cortex::runtime {\n}\n',
    'service/providers/task/flow.h':
        '#include "runtime/pool.h"\nnamespace orvane::cortex::service::providers::task {\n'
        'namespace detail {\n}\n}\n',
    'service/providers/ark/provider.h':
        '#include "service/providers/task/flow.h"\n'
        'namespace orvane::cortex::service::providers::ark {\n}\n',
    'server/semantic/routes.h':
        '#include "service/providers/ark/provider.h"\n'
        'namespace orvane::cortex::server::semantic {\n}\n',
    'main.cpp': '#include "server/semantic/routes.h"\nint main() { return 0; }\n',
}

CASES = [
    ('a folder in its parent folder\'s namespace',
     {'service/providers/ark/provider.h':
          '#include "service/providers/task/flow.h"\n'
          'namespace orvane::cortex::service::providers {\n}\n'},
     ['service/providers/ark/provider.h: namespace orvane::cortex::service::providers does not '
      'match its folder, want orvane::cortex::service::providers::ark']),
    ('a helper namespace opened as the first namespace',
     {'runtime/pool.h': 'namespace orvane::cortex::runtime::detail {\n}\n'},
     ['runtime/pool.h: namespace orvane::cortex::runtime::detail does not match its folder, '
      'want orvane::cortex::runtime']),
    ('two driver folders including each other',
     {'service/providers/task/flow.h':
          '#include "service/providers/ark/provider.h"\n'
          'namespace orvane::cortex::service::providers::task {\n}\n'},
     ['service/providers/ark/provider.h:1: #include "service/providers/task/flow.h": '
      '"service/providers/ark" and "service/providers/task" depend on each other in a circle',
      'service/providers/task/flow.h:1: #include "service/providers/ark/provider.h": '
      '"service/providers/task" and "service/providers/ark" depend on each other in a circle']),
    ('a lower layer including a higher one',
     {'runtime/pool.h': '#include "server/semantic/routes.h"\n'
                        'namespace orvane::cortex::runtime {\n}\n'},
     ['runtime/pool.h:1: #include "server/semantic/routes.h": "runtime" may not depend on '
      '"server/semantic", a later layer']),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text)


class LayeringCheckerTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            self.assertEqual(layering_test.check(root), [])

    def test_each_broken_rule_is_named(self):
        for name, change, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**CLEAN, **change})
                self.assertEqual(layering_test.check(root), expected)


if __name__ == '__main__':
    unittest.main()
