#!/usr/bin/env python3
"""The install as the package lays it out: file modes, the units' settings
and the users they run as, and systemd's own check of each unit, alone and
with the drop-in example that moves the dataset folder.

    units_test.py --build-dir BUILD
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = None


def read_unit(path):
    """The unit's settings as {section: [(key, value), ...]}, in order;
    keys may repeat, as systemd allows."""
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            m = re.fullmatch(r"\[(.+)\]", line)
            if m:
                current = sections.setdefault(m.group(1), [])
                continue
            key, _, value = line.partition("=")
            current.append((key.strip(), value.strip()))
    return sections


def last(unit, key, section="Service"):
    """The value that counts: the last one given, or None."""
    values = [v for k, v in unit.get(section, []) if k == key]
    return values[-1] if values else None


def read_sysusers(path):
    """{user: group} and the set of groups that the sysusers file makes."""
    users, groups = {}, set()
    with open(path, encoding="utf-8") as f:
        for raw in f:
            fields = re.findall(r'"[^"]*"|\S+', raw.split("#", 1)[0])
            if not fields:
                continue
            if fields[0] == "g":
                groups.add(fields[1])
            elif fields[0] == "u":
                gid = fields[2].partition(":")[2] if ":" in fields[2] else None
                users[fields[1]] = gid or fields[1]
                groups.add(gid or fields[1])
            elif fields[0] == "m":
                groups.add(fields[2])
    return users, groups


class InstalledPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="drivlet-package-")
        cls.root = os.path.join(cls.tmp, "root")
        env = dict(os.environ, DESTDIR=cls.root)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        cls.unitdir = cls.path("/usr/lib/systemd/system")
        cls.units = sorted(n for n in os.listdir(cls.unitdir)
                           if n.endswith(".service"))
        cls.examples = cls.path("/usr/share/doc/drivlet-record/examples")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    @classmethod
    def path(cls, absolute):
        return os.path.join(cls.root, absolute.lstrip("/"))

    def mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def test_modes(self):
        self.assertIn("dv-dataset.service", self.units)
        expect = {os.path.join(self.unitdir, u): 0o644 for u in self.units}
        for name in os.listdir(self.examples) + [
                u[:-len(".service")] + ".env" for u in self.units]:
            # Examples hold no secret until copied: anyone may read them.
            expect[os.path.join(self.examples, name)] = 0o644
        for unit in self.units:
            program = unit[:-len(".service")]
            expect[self.path("/etc/drivlet/%s.env" % program)] = 0o600
        expect[self.path("/usr/lib/sysusers.d/drivlet-record.conf")] = 0o644
        for path, want in sorted(expect.items()):
            with self.subTest(path=os.path.relpath(path, self.root)):
                self.assertEqual(oct(self.mode(path)), oct(want))

    def test_dataset_unit_shares_the_dataset_with_a_group(self):
        unit = read_unit(os.path.join(self.unitdir, "dv-dataset.service"))
        users, groups = read_sysusers(
            self.path("/usr/lib/sysusers.d/drivlet-record.conf"))
        user, group = last(unit, "User"), last(unit, "Group")
        # A dynamic user's state folder lies under /var/lib/private, which
        # only root may enter.
        self.assertNotEqual(last(unit, "DynamicUser"), "yes")
        self.assertEqual(users.get(user), group)
        self.assertIn(group, groups)
        state = last(unit, "StateDirectory")
        self.assertEqual(last(unit, "StateDirectoryMode"), "0750")
        self.assertEqual(last(unit, "UMask"), "0027")
        self.assertIn("DATASET_DIR=%S/" + state,
                      [v for k, v in unit["Service"] if k == "Environment"])
        self.assertEqual(last(unit, "ProtectSystem"), "strict")
        self.assertEqual(last(unit, "ExecStart"), "/usr/bin/dv-dataset --")
        self.assertEqual(last(unit, "EnvironmentFile"),
                         "/etc/drivlet/dv-dataset.env")

    @unittest.skipUnless(shutil.which("systemd-sysusers"),
                         "systemd-sysusers not installed")
    def test_sysusers_makes_the_user_and_group(self):
        root = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(root, "etc"))
        r = subprocess.run(
            ["systemd-sysusers", "--dry-run", "--root=" + root,
             self.path("/usr/lib/sysusers.d/drivlet-record.conf")],
            capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout + r.stderr
        group = re.search(r"Creating group 'drivlet' with GID (\d+)", out)
        user = re.search(r"Creating user 'dv-dataset' .* and GID (\d+)", out)
        self.assertTrue(group and user, out)
        self.assertEqual(user.group(1), group.group(1), out)

    def test_units_on_the_dataset_folder_agree_on_its_owner(self):
        # Two units that disagree on DynamicUser= would move the folder to
        # and from /var/lib/private at each start.
        owners = {}
        for name in self.units:
            unit = read_unit(os.path.join(self.unitdir, name))
            state = last(unit, "StateDirectory")
            if state is None:
                continue
            owner = (last(unit, "User"), last(unit, "DynamicUser") == "yes")
            owners.setdefault(state, {})[name] = owner
        for state, by_unit in owners.items():
            with self.subTest(state=state):
                self.assertEqual(len(set(by_unit.values())), 1, by_unit)

    def test_drop_in_example_opens_the_folder_it_names(self):
        unit = read_unit(os.path.join(self.examples, "dv-dataset-dir.conf"))
        env = [v for k, v in unit["Service"] if k == "Environment"]
        dirs = [v[len("DATASET_DIR="):] for v in env
                if v.startswith("DATASET_DIR=")]
        self.assertEqual(len(dirs), 1, env)
        self.assertTrue(os.path.isabs(dirs[0]))
        self.assertEqual(last(unit, "ReadWritePaths"), dirs[0])

    @unittest.skipUnless(shutil.which("systemd-analyze"),
                         "systemd-analyze not installed")
    def test_systemd_verifies_each_unit_and_the_drop_in(self):
        for name in self.units:
            work = tempfile.mkdtemp(dir=self.tmp)
            # The unit as installed, its program and environment file taken
            # from the staged install.
            with open(os.path.join(self.unitdir, name), encoding="utf-8") as f:
                text = f.read()
            text = re.sub(r"^(ExecStart|EnvironmentFile)=(-?)(/\S+)",
                          lambda m: "%s=%s%s" % (m.group(1), m.group(2),
                                                 self.path(m.group(3))),
                          text, flags=re.M)
            unit = os.path.join(work, name)
            with open(unit, "w", encoding="utf-8") as f:
                f.write(text)
            cases = [("alone", None)]
            if name in ("dv-dataset.service", "dv-upload.service"):
                cases.append(("with the drop-in", "dv-dataset-dir.conf"))
            for what, dropIn in cases:
                with self.subTest(unit=name, case=what):
                    if dropIn:
                        d = unit + ".d"
                        os.makedirs(d, exist_ok=True)
                        shutil.copy(os.path.join(self.examples, dropIn), d)
                    r = subprocess.run(["systemd-analyze", "verify", unit],
                                       capture_output=True, text=True)
                    # Warnings (an unknown key, a relative path) leave the
                    # status 0: any output is a failure too.
                    self.assertEqual((r.returncode, r.stdout + r.stderr),
                                     (0, ""))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args, rest = parser.parse_known_args()
    BUILD_DIR = os.path.abspath(args.build_dir)
    unittest.main(argv=[sys.argv[0]] + rest)
