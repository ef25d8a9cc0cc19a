#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""definitions_test.py BINARY DIR: the monitoring definitions in DIR cover the options of the
built BINARY, as its help texts list them.

- crate-warden.conf holds one CheckCommand for each of the five checks, cull --check and
  permissions --check, found by the subcommand word it passes;
- each of those CheckCommands (with the shared template's root options) has one argument per
  option of its subcommand, except --help, --version, --detail and the mode the command fixes
  (--check, and --dry-run which --check implies), and no argument the subcommand lacks;
- a switch is passed through set_if, every other option through value, each from its own
  custom variable, never through an environment variable;
- crate-warden-nagios.cfg has a command definition for each of the seven.
"""

import os
import re
import subprocess
import sys

COMMANDS = ["check-file-age", "check-filehandlers", "check-min-usage", "check-mount",
            "check-uptime", "cull", "permissions"]
NOT_PASSED = {"--help", "--version", "--detail", "--check", "--dry-run"}


def help_options(binary, words, section):
    """Long options of one help section: name -> takes a value."""
    out = subprocess.run([binary] + words + ["--help"], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    block = out.split(section, 1)[1]
    block = re.split(r"\n\n(?=\S)", block, 1)[0]
    return {m.group(1): m.group(2) == "=" for m in
            re.finditer(r"^\s+(?:-\w, )?(--[a-z-]+)(=?)", block, re.M)}


def blocks(text, kind):
    """name -> body of every `object|template CheckCommand "name" { ... }` in text."""
    found = {}
    for m in re.finditer(r'^(?:object|template) %s "([^"]+)" \{\n(.*?)^\}' % kind, text, re.M | re.S):
        found[m.group(1)] = m.group(2)
    return found


def arguments(body):
    """key -> attributes of every argument of a CheckCommand body."""
    return {m.group(1): m.group(2) for m in re.finditer(r'^\t\t"([^"]+)" = \{\n(.*?)^\t\t\}', body,
                                                        re.M | re.S)}


def main(binary, directory):
    failures = []
    with open(os.path.join(directory, "crate-warden.conf")) as f:
        conf = f.read()
    if re.search(r"\benv\s*[+]?=", conf):
        failures.append("crate-warden.conf sets environment variables")
    commands = blocks(conf, "CheckCommand")
    shared = arguments(commands.pop("crate-warden", ""))
    shared.pop("(executable behind sudo)", None)
    by_word = {}
    for name, body in commands.items():
        args = arguments(body)
        words = [k for k, a in args.items() if "order = -" in a and "value =" not in a]
        word = next((w for w in words if not w.startswith("-")), None)
        if word is None:
            failures.append("%s passes no subcommand" % name)
            continue
        if "import \"crate-warden\"" not in body:
            failures.append("%s does not import the template crate-warden" % name)
        by_word[word] = (name, {k: a for k, a in args.items() if k not in words}, words)

    root = help_options(binary, [], "Application Options:")
    variables = set()
    for word in COMMANDS:
        if word not in by_word:
            failures.append("no CheckCommand runs %s" % word)
            continue
        name, args, fixed = by_word[word]
        if word in ("cull", "permissions") and "--check" not in fixed:
            failures.append("%s does not pass --check" % name)
        want = dict(root)
        want.update(help_options(binary, [word], "[%s command options]" % word))
        want = {k: v for k, v in want.items() if k not in NOT_PASSED}
        have = dict(shared)
        have.update(args)
        for option, takes_value in sorted(want.items()):
            attrs = have.get(option)
            if attrs is None:
                failures.append("%s lacks %s" % (name, option))
                continue
            m = re.search(r'(value|set_if) = "\$(crate_warden_[a-z_]+)\$"', attrs)
            if m is None:
                failures.append("%s: %s is not taken from a crate_warden_* variable" % (name, option))
                continue
            if m.group(1) != ("value" if takes_value else "set_if"):
                failures.append("%s: %s should use %s" % (name, option, "value" if takes_value else "set_if"))
            if option not in shared and m.group(2) in variables:
                failures.append("%s: variable %s is used twice" % (name, m.group(2)))
            variables.add(m.group(2))
        for option in sorted(set(args) - set(want)):
            failures.append("%s passes %s, which %s does not have" % (name, option, word))

    with open(os.path.join(directory, "crate-warden-nagios.cfg")) as f:
        nagios = f.read()
    lines = re.findall(r"^\s*command_line\s+(.*)$", nagios, re.M)
    for word in COMMANDS:
        if not any(line.split()[1:2] == [word] for line in lines):
            failures.append("crate-warden-nagios.cfg has no command line for %s" % word)

    for line in failures:
        print("FAIL: " + line)
    if not failures:
        print("%d CheckCommands and %d Nagios commands cover the options of %s"
              % (len(by_word), len(lines), ", ".join(COMMANDS)))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
