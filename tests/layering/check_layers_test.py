#!/usr/bin/python3
"""The layering check (argv[1]) on small trees: it names each breach and passes what is allowed."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1)

# A tree that holds: the foundation takes from itself, logging and the platform layer; the user
# channel takes from the configuration.
CLEAN = {
    "source/util/http_us/Http.h": '#pragma once\n#include "logging/TraceLog.h"\n#include "paths/PathResolver.h"\n',
    "source/util/http_us/Http.cpp": '#include "util/http_us/Http.h"\n#include <vector>\n',
    "source/logging/TraceLog.h": "#pragma once\n",
    "platform/paths/PathResolver.h": "#pragma once\n",
    "source/config/Product.h": "#pragma once\n",
    "source/ipc_us/sci/Sci.cpp": '#include "config/Product.h"\n#include "util/http_us/Http.h"\n',
    "source/veyra_us/interceptor-comm/InterceptorPeers.h": "#pragma once\n",
    "platform/linux/paths/LinuxPaths.h": "#pragma once\n",
    # The wiring chooses the implementations.
    "source/veyra_us/component-wiring/Wiring.cpp": '#include "linux/paths/LinuxPaths.h"\n',
}
CLEAN_GRAPH = [
    ("veyra_util_http", "source/util/http_us", ["veyra_logging", "veyra_platform_paths", "Boost::json"]),
    ("veyra_logging", "source/logging", []),
    ("veyra_platform_paths", "platform/paths", []),
    ("veyra_config", "source/config", ["veyra_util_http"]),
    ("veyra_ipc_sci", "source/ipc_us/sci", ["veyra_config", "veyra_util_http"]),
    ("veyra_interceptor_comm", "source/veyra_us/interceptor-comm", ["veyra_ipc_sci", "veyra_config"]),
]


class LayeringCheck(unittest.TestCase):
    def run_check(self, files=None, graph=None):
        tree = dict(CLEAN)
        tree.update(files or {})
        with tempfile.TemporaryDirectory(prefix=f"layering-check-{os.getpid()}-") as root:
            for path, text in tree.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as out:
                    out.write(text)
            graph_path = os.path.join(root, "link-graph.txt")
            with open(graph_path, "w") as out:
                for name, folder, deps in CLEAN_GRAPH if graph is None else graph:
                    out.write(f"{name}\t{folder}\t{';'.join(deps)}\n")
            done = subprocess.run([sys.executable, CHECK, root, graph_path], capture_output=True, text=True,
                                  timeout=60)
            return done.returncode, done.stdout + done.stderr

    def test_a_tree_that_holds_passes(self):
        code, output = self.run_check()
        self.assertEqual(code, 0, output)
        self.assertIn("source/util: 2 files, 1 targets, 0 include and 0 link breaches", output)
        self.assertIn("source: 6 files outside the wiring, 0 includes of platform/linux", output)

    def test_a_platform_implementation_is_included_only_by_the_wiring(self):
        cases = [
            # (file, its text, what the check prints)
            ("source/logging/Trace.cpp", '#include "linux/paths/LinuxPaths.h"\n',
             "source/logging/Trace.cpp:1: includes linux/paths/LinuxPaths.h (platform/linux)"),
            ("source/providers/logic/Wrapper.cpp", '#include "platform/linux/paths/LinuxPaths.h"\n',
             "source/providers/logic/Wrapper.cpp:1: includes platform/linux/paths/LinuxPaths.h (platform/linux)"),
            ("source/veyra_us/proxy-comm_dsk/Acceptor.h", "#include <linux/paths/LinuxPaths.h>\n",
             "source/veyra_us/proxy-comm_dsk/Acceptor.h:1: includes linux/paths/LinuxPaths.h (platform/linux)"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                code, output = self.run_check({path: text})
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output.splitlines())
        # The kernel's own headers (<linux/if_tun.h>) are not the platform layer's.
        code, output = self.run_check({"source/providers/packet-tunnel/Tun.cpp": "#include <linux/if_tun.h>\n"})
        self.assertEqual(code, 0, output)

    def test_each_include_that_climbs_is_named_with_its_file_and_line(self):
        cases = [
            # (file, its text, what the check prints)
            ("source/util/http_us/UserAgent.cpp", '#include <string>\n#include "config/Product.h"\n',
             "source/util/http_us/UserAgent.cpp:2: includes config/Product.h (source/config)"),
            ("source/util/har_us/Har.cpp", "#include <config/Product.h>\n",
             "source/util/har_us/Har.cpp:1: includes config/Product.h (source/config)"),
            ("source/util/har_us/Har.cpp", '#include "../../config/Product.h"\n',
             "source/util/har_us/Har.cpp:1: includes ../../config/Product.h (source/config)"),
            ("source/util/har_us/Har.cpp", '  #  include "config/Removed.h"\n',
             "source/util/har_us/Har.cpp:1: includes config/Removed.h (source/config)"),
            ("source/util/netstate_us/Probe.h", '#include "veyra_us/interceptor-comm/InterceptorPeers.h"\n',
             "source/util/netstate_us/Probe.h:1: includes veyra_us/interceptor-comm/InterceptorPeers.h "
             "(source/veyra_us)"),
            ("source/ipc_us/uicomm_dsk/UIComm.h", '#include "veyra_us/interceptor-comm/InterceptorPeers.h"\n',
             "source/ipc_us/uicomm_dsk/UIComm.h:1: includes veyra_us/interceptor-comm/InterceptorPeers.h "
             "(source/veyra_us)"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                code, output = self.run_check({path: text})
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output.splitlines())

    def test_a_header_of_the_layers_own_folder_is_not_taken_for_the_layer_above(self):
        # "config/Local.h" beside the includer is the foundation's own, as the compiler finds it first.
        code, output = self.run_check({
            "source/util/http_us/config/Local.h": "#pragma once\n",
            "source/util/http_us/Local.cpp": '#include "config/Local.h"\n',
        })
        self.assertEqual(code, 0, output)

    def test_a_link_that_climbs_is_named_with_its_chain_also_through_other_libraries(self):
        graph = CLEAN_GRAPH + [
            ("veyra_util_har", "source/util/har_us", ["veyra_util_http", "veyra_util_product"]),
            ("veyra_util_product", "source/util/product_us", ["veyra_config"]),
            ("veyra_ipc_uicomm", "source/ipc_us/uicomm_dsk", ["veyra_ipc_sci", "veyra_ui_messages"]),
            ("veyra_ui_messages", "source/veyra_us/interceptor-comm", []),
        ]
        code, output = self.run_check(graph=graph)
        self.assertEqual(code, 1, output)
        lines = output.splitlines()
        self.assertIn("veyra_util_har (source/util/har_us) links veyra_config (source/config): "
                      "veyra_util_har -> veyra_util_product -> veyra_config", lines)
        self.assertIn("veyra_util_product (source/util/product_us) links veyra_config (source/config): "
                      "veyra_util_product -> veyra_config", lines)
        self.assertIn("veyra_ipc_uicomm (source/ipc_us/uicomm_dsk) links veyra_ui_messages (source/veyra_us): "
                      "veyra_ipc_uicomm -> veyra_ui_messages", lines)
        # The libraries above may link the foundation and the user channel.
        self.assertFalse([line for line in lines if line.startswith(("veyra_config ", "veyra_interceptor_comm "))])

    def test_a_check_that_sees_nothing_fails(self):
        for graph in ([], [entry for entry in CLEAN_GRAPH if not entry[1].startswith("source/ipc_us")]):
            with self.subTest(targets=len(graph)):
                code, output = self.run_check(graph=graph)
                self.assertEqual(code, 2, output)
                self.assertIn("the check cannot hold", output)


if __name__ == "__main__":
    unittest.main()
