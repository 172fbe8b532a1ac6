"""Tests of the dataset reader on small sets written here the way the
dataset writer writes them."""

import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drivlet_dataset  # noqa: E402

try:
    from PIL import Image
    import numpy
except ImportError:  # the tests that decode say why they are skipped
    Image = None

try:
    import torch
except ImportError:
    torch = None


def jpeg(shade):
    if Image is None:
        return b"\xff\xd8\xff\xd9"
    out = io.BytesIO()
    Image.new("RGB", (32, 24), (shade, 100, 200)).save(out, "JPEG")
    return out.getvalue()


def line(name, index, steering):
    return json.dumps({
        "index": index, "image": "images/%06d.jpg" % index,
        "steering": steering, "confidence": 1, "frame_name": "feed",
        "frame_id": "frame-%d" % index,
        "created_at": "2027-01-02T10:00:%02d.000000000Z" % index,
        "steering_frame_id": "frame-%d" % index, "record_set": name,
        "received_at": "2027-01-02T10:00:%02d.000000000Z" % index,
    }, separators=(",", ":")) + "\n"


def write_set(top, name, n, runs=None, exclusions=None):
    folder = os.path.join(top, name)
    os.makedirs(os.path.join(folder, "images"))
    with open(os.path.join(folder, "catalog.jsonl"), "w") as f:
        for i in range(1, n + 1):
            f.write(line(name, i, i / n))
            with open(os.path.join(folder, "images", "%06d.jpg" % i),
                      "wb") as img:
                img.write(jpeg(i * 10 % 256))
    manifest = {"keys": [], "count": n, "first_received_at": None,
                "last_received_at": None}
    if runs:
        manifest["runs"] = [{"first_index": a, "last_index": b,
                             "reason": "first record"} for a, b in runs]
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    if exclusions is not None:
        with open(os.path.join(folder, "exclusions.json"), "w") as f:
            json.dump([{"first": a, "last": b, "reason": "", "at": ""}
                       for a, b in exclusions], f)
    return folder


class ReaderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.top = self.tmp.name
        write_set(self.top, "a", 10, exclusions=[(3, 4)])
        write_set(self.top, "b", 12, runs=[(1, 4), (5, 8), (9, 12)])
        write_set(self.top, "c", 6)

    def tearDown(self):
        self.tmp.cleanup()

    def test_iterates_in_order_and_skips_excluded_ranges(self):
        ds = drivlet_dataset.open(self.top)
        self.assertEqual([s.name for s in ds.sets], ["a", "b", "c"])
        got = [(r["record_set"], r["index"]) for r in ds.records()]
        self.assertEqual(len(got), 10 - 2 + 12 + 6)
        self.assertNotIn(("a", 3), got)
        self.assertNotIn(("a", 4), got)
        self.assertEqual(got[:3], [("a", 1), ("a", 2), ("a", 5)])
        every = [r["index"] for r in ds.set("a").records(excluded=True)]
        self.assertEqual(every, list(range(1, 11)))
        r = next(ds.records())
        self.assertEqual(r["path"],
                         os.path.join(self.top, "a", "images", "000001.jpg"))
        self.assertEqual(r["steering"], 0.1)
        # A single set's folder opens as a dataset of that set.
        one = drivlet_dataset.open(os.path.join(self.top, "c"))
        self.assertEqual(len(list(one.records())), 6)

    def test_loads_bytes_and_arrays(self):
        ds = drivlet_dataset.open(self.top)
        r = next(ds.set("c").records(load="bytes"))
        with open(r["path"], "rb") as f:
            self.assertEqual(r["jpeg"], f.read())
        if Image is None:
            self.skipTest("Pillow and numpy are not installed")
        r = next(ds.set("c").records(load="array"))
        self.assertEqual(r["array"].shape, (24, 32, 3))
        self.assertEqual(r["array"].dtype, numpy.uint8)

    def test_splits_whole_sets_or_runs_with_a_seed(self):
        ds = drivlet_dataset.open(self.top)
        for by, groups in (("set", 3), ("run", 1 + 3 + 1)):
            with self.subTest(by=by):
                train, val = ds.split(by=by, validation=0.4, seed=7)
                self.assertEqual(len(train.groups) + len(val.groups), groups)
                self.assertGreaterEqual(len(val.groups), 1)
                keys = lambda sel: {(r["record_set"], r["index"])
                                    for r in sel.records()}
                t, v = keys(train), keys(val)
                self.assertFalse(t & v)
                self.assertEqual(t | v, {(r["record_set"], r["index"])
                                         for r in ds.records()})
                again = ds.split(by=by, validation=0.4, seed=7)
                self.assertEqual(keys(again[1]), v)
        # By run, a run never straddles the two parts.
        train, val = ds.split(by="run", validation=0.5, seed=3)
        runs = {(s.name, run) for s, run in val.groups}
        for r in val.records():
            if r["record_set"] == "b":
                self.assertTrue(any(a <= r["index"] <= b
                                    for n, (a, b) in runs if n == "b"))
        with self.assertRaises(ValueError):
            ds.split(by="day")

    def test_refuses_damaged_sets_naming_the_line(self):
        cases = [
            ("catalog", line("c", 1, 0) + "{\"index\":2,\n",
             "set c: catalog.jsonl line 2: "),
            ("catalog", line("c", 1, 0) + "[]\n",
             "set c: catalog.jsonl line 2: not an object"),
            ("catalog", line("c", 2, 0) + line("c", 1, 0),
             "set c: catalog.jsonl line 2: index not above the line before"),
            ("catalog", '{"image":"images/000001.jpg"}\n',
             "set c: catalog.jsonl line 1: no valid index"),
            ("catalog", line("c", 1, 0).replace("images/000001.jpg",
                                                "../../etc/passwd"),
             "set c: catalog.jsonl line 1: no valid image path"),
            ("catalog", line("c", 1, 0).replace('"received_at"', '"x"'),
             "set c: catalog.jsonl line 1: no received_at"),
            ("catalog", line("c", 1, 0) + line("c", 99, 0),
             "set c: catalog.jsonl line 2: image images/000099.jpg: "
             "No such file or directory"),
            ("exclusions", '{"first": 1}',
             "set c: exclusions.json: not a list of ranges"),
            ("exclusions", '[{"first": 4, "last": 2}]',
             "set c: exclusions.json: range 1 has no valid first and last"),
            ("manifest", "{", "set c: manifest.json: "),
        ]
        files = {"catalog": "catalog.jsonl", "exclusions": "exclusions.json",
                 "manifest": "manifest.json"}
        folder = os.path.join(self.top, "c")
        def read(path):
            if not os.path.exists(path):
                return None
            with open(path) as f:
                return f.read()
        saved = {k: read(os.path.join(folder, v)) for k, v in files.items()}
        for which, text, want in cases:
            with self.subTest(want=want):
                with open(os.path.join(folder, files[which]), "w") as f:
                    f.write(text)
                with self.assertRaises(drivlet_dataset.DatasetError) as cm:
                    list(drivlet_dataset.open(self.top).set("c")
                         .records(load="bytes"))
                self.assertTrue(str(cm.exception).startswith(want),
                                str(cm.exception))
                for k, v in saved.items():
                    path = os.path.join(folder, files[k])
                    if v is None:
                        if os.path.exists(path):
                            os.unlink(path)
                    else:
                        with open(path, "w") as f:
                            f.write(v)
        with self.assertRaises(drivlet_dataset.DatasetError):
            drivlet_dataset.open(os.path.join(self.top, "missing"))

    @unittest.skipIf(torch is None, "torch is not installed")
    def test_gives_a_torch_dataset(self):
        if Image is None:
            self.skipTest("Pillow and numpy are not installed")
        train, _ = drivlet_dataset.open(self.top).split(validation=0)
        data = train.torch_dataset()
        self.assertEqual(len(data), 26)
        x, y = data[0]
        self.assertEqual(tuple(x.shape), (3, 24, 32))
        self.assertLessEqual(float(x.max()), 1.0)
        self.assertAlmostEqual(float(y), 0.1, places=5)
        batch = next(iter(torch.utils.data.DataLoader(data, batch_size=4)))
        self.assertEqual(tuple(batch[0].shape), (4, 3, 24, 32))


if __name__ == "__main__":
    unittest.main()
