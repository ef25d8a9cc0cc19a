# SPDX-License-Identifier: MIT
"""What the jobs of bench/run measure: the Release builds of search_driver, crate_warden and
slowfs, and the backup-like trees of make_tree.py with their manifests.
"""

import json
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The backups' names, ^.*\.(7z|bak)$, as tests of find and bfs.
NAME_TESTS = r"\( -name '*.bak' -o -name '*.7z' \)"


def prepare_tree(a):
    root = os.path.join(a.tree_dir, "tree_%s" % a.objects)
    manifest = root + ".expected.json"
    if os.path.isdir(root) and os.path.exists(manifest):
        with open(manifest) as f:
            man = json.load(f)
        # The answers hold for valid_hours after the generator's "now"; shift the tree's times
        # instead of rebuilding when that window has passed.
        if time.time() > man["valid_until"] - 600:
            subprocess.run([sys.executable, a.make_tree, "--restamp", root], check=True)
    else:
        os.makedirs(a.tree_dir, exist_ok=True)
        subprocess.run([sys.executable, a.make_tree, "-n", a.objects, "--force", root], check=True)
    with open(manifest) as f:
        return root, json.load(f)


def configure(a):
    subprocess.run(["cmake", "-S", REPO, "-B", a.build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)


def build_driver(a):
    configure(a)
    subprocess.run(["cmake", "--build", a.build_dir, "--target", "search_driver"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(a.build_dir, "bench", "search_driver")


def build_binary(a):
    subprocess.run(["cmake", "--build", a.build_dir, "--target", "crate_warden"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(a.build_dir, "cmd", "crate_warden", "crate_warden")


def build_slowfs(a):
    subprocess.run(["cmake", "--build", a.build_dir, "--target", "slowfs"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(a.build_dir, "tests", "support", "slowfs")
