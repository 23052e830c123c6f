"""scripts/check-includes.py on small trees of its own: what it lets through and what it
reports, with the file and line."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-includes.py")

# A tree with every form the project uses: libraries from quillmar_library with DEPS, a
# nested library from add_library, a test program with a helper header reached through
# tests/, a benchmark program, and the application library on top.
BASE = {
    "CMakeLists.txt": """
        project(x)
        add_subdirectory(src)  # the libraries
        if(BUILD_TESTING)
          add_subdirectory(tests)
        endif()
        add_subdirectory(bench)
    """,
    "src/CMakeLists.txt": """
        add_subdirectory(common)
        add_subdirectory(platform)
        add_subdirectory(vault)
        add_subdirectory(shell)
    """,
    "src/common/CMakeLists.txt": "quillmar_library(common DEPS fmt::fmt)",
    "src/common/result.h": "#pragma once\n#include <string>\n",
    "src/platform/CMakeLists.txt": """
        quillmar_library(platform DEPS quillmar::common EXCLUDE gtk)
        target_link_libraries(quillmar_platform PRIVATE PkgConfig::LIBSECRET)
        add_subdirectory(gtk)
    """,
    "src/platform/store.h": '#include "common/result.h"\n',
    "src/platform/store.cpp": '#include "platform/store.h"\n#include "platform/testing/fake.h"\n',
    "src/platform/testing/fake.h": '#include "platform/store.h"\n',
    "src/platform/gtk/CMakeLists.txt": """
        add_library(quillmar_platform_gtk STATIC window.cpp)
        target_link_libraries(quillmar_platform_gtk
          PUBLIC quillmar::platform PRIVATE PkgConfig::GTK "${GENERATED}")
        add_library(quillmar::platform_gtk ALIAS quillmar_platform_gtk)
    """,
    "src/platform/gtk/window.h": '#include "platform/store.h"\n',
    "src/platform/gtk/window.cpp": '#include "platform/gtk/window.h"\n#include <gtk/gtk.h>\n',
    "src/vault/CMakeLists.txt": "quillmar_library(vault DEPS quillmar::platform quillmar::common)",
    "src/vault/items.h": '#include "common/result.h"\n#include "platform/store.h"\n',
    "src/vault/items.cpp": '#include "vault/items.h"\n#include "generated_table.h"\n',
    "src/shell/CMakeLists.txt": "quillmar_library(shell DEPS quillmar::vault quillmar::platform)",
    "src/shell/app.h": '#include "vault/items.h"\n#include "platform/store.h"\n',
    "tests/CMakeLists.txt": "add_subdirectory(vault)\nadd_subdirectory(shell)\n",
    "tests/vault/CMakeLists.txt": "quillmar_test(vault DEPS quillmar::vault)",
    "tests/vault/vault_support.h": '#include "platform/testing/fake.h"\n',
    "tests/vault/items_test.cpp": '#include "vault_support.h"\n#include "common/result.h"\n',
    "tests/shell/CMakeLists.txt": "quillmar_test(shell DEPS quillmar::shell)",
    "tests/shell/app_test.cpp": '#include "shell/app.h"\n#include "vault/vault_support.h"\n',
    "bench/CMakeLists.txt": """
        add_executable(bench_vault vault_bench.cpp)
        target_link_libraries(bench_vault PRIVATE quillmar::vault benchmark::benchmark)
        add_executable(bench_shell ${CMAKE_CURRENT_SOURCE_DIR}/shell_bench.cpp)
        target_link_libraries(bench_shell PRIVATE quillmar::shell)
    """,
    "bench/vault_bench.cpp": '#include "vault/items.h"\n#include "common/result.h"\n',
    "bench/shell_bench.cpp": '#include "shell/app.h"\n',
}


def run(changes):
    """Exit status and output of the check on BASE with `changes` (None removes a file)."""
    files = {**BASE, **changes}
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text).lstrip("\n"))
        done = subprocess.run([sys.executable, SCRIPT, "--root", root],
                              capture_output=True, text=True, check=False)
    return done.returncode, done.stdout + done.stderr


class CheckIncludes(unittest.TestCase):
    def test_a_tree_that_declares_everything_passes(self):
        status, out = run({})
        self.assertEqual(status, 0, out)
        self.assertIn("every include declared, no cycle", out)

    def test_findings(self):
        # (what changes, text the report must hold)
        cases = [
            # A library reached only through a PUBLIC link of another is not declared.
            ({"src/shell/app.cpp": '#include "shell/app.h"\n\n#include "common/result.h"\n'},
             ["shell -> common", "src/shell/CMakeLists.txt links: platform, vault",
              'src/shell/app.cpp:3: #include "common/result.h"']),
            # The nested library is not its parent: platform may not include platform/gtk.
            ({"src/platform/store.cpp": '#include "platform/gtk/window.h"\n'},
             ["platform -> platform/gtk", 'src/platform/store.cpp:1:']),
            # A program gets what its libraries link PUBLIC, not what they link PRIVATE.
            ({"src/vault/CMakeLists.txt": "quillmar_library(vault DEPS quillmar::common)\n"
              "target_link_libraries(quillmar_vault PRIVATE quillmar::platform)\n"},
             ["test_vault -> platform", "tests/vault/vault_support.h:1:"]),
            # Headers a test reads from another test's folder count as the test's own.
            ({"tests/shell/CMakeLists.txt": "quillmar_test(shell DEPS quillmar::platform)",
              "tests/shell/app_test.cpp": '#include "vault/vault_support.h"\n',
              "tests/vault/vault_support.h": '#include "vault/items.h"\n'},
             ["test_shell -> vault", "tests/vault/vault_support.h:1:"]),
            # Angle brackets name a library too.
            ({"src/common/result.h": "#include <vault/items.h>\n"},
             ["common -> vault", "src/common/result.h:1: #include <vault/items.h>"]),
            # A header under src/ that no library owns.
            ({"src/loose/thing.h": "#pragma once\n",
              "src/vault/items.cpp": '#include "loose/thing.h"\n'},
             ["vault -> a header under src/ of no library"]),
            # Only programs use the application library, declared or not.
            ({"src/platform/gtk/CMakeLists.txt": BASE["src/platform/gtk/CMakeLists.txt"] +
              "target_link_libraries(quillmar_platform_gtk PUBLIC quillmar::shell)\n",
              "src/platform/gtk/window.cpp": '#include "shell/app.h"\n'},
             ["Libraries using the application library", "platform/gtk -> shell",
              'src/platform/gtk/window.cpp:1: #include "shell/app.h"']),
            ({"src/vault/CMakeLists.txt": BASE["src/vault/CMakeLists.txt"] +
              "\ntarget_link_libraries(quillmar_vault PRIVATE quillmar_shell)\n"},
             ["vault -> shell", "(a declared link; no include)",
              "Cycle among declared links: shell -> vault -> shell"]),
            # A cycle through three libraries, whatever the includes.
            ({"src/common/CMakeLists.txt": "quillmar_library(common DEPS quillmar::vault)"},
             ["Cycle among declared links: common -> vault -> common"]),
            ({"src/platform/CMakeLists.txt": BASE["src/platform/CMakeLists.txt"] +
              "target_link_libraries(quillmar_platform INTERFACE quillmar::platform_gtk)\n"},
             ["Cycle among declared links: platform -> platform/gtk -> platform"]),
        ]
        for changes, expected in cases:
            with self.subTest(changed=sorted(changes)):
                status, out = run(changes)
                self.assertEqual(status, 1, out)
                for text in expected:
                    self.assertIn(text, out)

    def test_a_cmake_file_it_cannot_read_stops_it(self):
        for text in ["quillmar_library(common\n", "#[[ a bracket comment ]]\n", "set x\n"]:
            with self.subTest(text=text):
                status, out = run({"src/common/CMakeLists.txt": text})
                self.assertEqual(status, 2, out)
                self.assertIn("src/common/CMakeLists.txt", out)


if __name__ == "__main__":
    unittest.main()
