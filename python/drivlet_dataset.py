"""Reads a drivlet dataset folder: one folder per record set, each with
catalog.jsonl, manifest.json, images/ and, when ranges were left out with
`dv-dataset exclude`, exclusions.json.

    import drivlet_dataset
    ds = drivlet_dataset.open("dataset")
    for r in ds.records(load="array"):      # excluded ranges skipped
        r["steering"], r["array"].shape
    train, val = ds.split(by="run", validation=0.2, seed=1)
    loader = torch.utils.data.DataLoader(train.torch_dataset(), batch_size=32)

Pure Python; Pillow and numpy are needed only for load="array", torch only
for torch_dataset(). A damaged set raises DatasetError naming the file and
line.
"""

import builtins
import json
import math
import os
import random
import re

__all__ = ["open", "Dataset", "RecordSet", "Selection", "DatasetError"]

CATALOG = "catalog.jsonl"
MANIFEST = "manifest.json"
EXCLUSIONS = "exclusions.json"
_IMAGE = re.compile(r"^images/[0-9]+\.jpg$")
_LOADS = (None, "path", "bytes", "array")
# The module's open() below shadows the built-in one.
_builtin_open = builtins.open


class DatasetError(Exception):
    """A dataset, set or record that cannot be read as one."""


def open(path):  # noqa: A001 - the module's entry point, as the README shows
    """Opens the dataset folder at path (or a single set's folder)."""
    return Dataset(path)


class Dataset:
    """The record sets of a dataset folder, sorted by name."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        if not os.path.isdir(self.path):
            raise DatasetError("%s: not a dataset folder" % path)
        if os.path.isfile(os.path.join(self.path, CATALOG)):
            # A set's own folder: a dataset of that one set.
            self.sets = [RecordSet(self.path)]
            return
        names = sorted(
            n for n in os.listdir(self.path)
            if not n.startswith(".")
            and os.path.isfile(os.path.join(self.path, n, CATALOG)))
        self.sets = [RecordSet(os.path.join(self.path, n)) for n in names]

    def set(self, name):
        for s in self.sets:
            if s.name == name:
                return s
        raise DatasetError("no set %s in %s" % (name, self.path))

    def records(self, load=None, excluded=False):
        """Every record of every set, in order; see RecordSet.records."""
        return Selection([(s, None) for s in self.sets]).records(load, excluded)

    def __iter__(self):
        return self.records()

    def split(self, by="set", validation=0.2, seed=0):
        """Two Selections, (train, validation), of whole sets (by="set") or
        whole runs (by="run", the manifest's runs; a set whose manifest has
        none is one run). The groups are shuffled with seed and about the
        validation share of them (at least one when there are two or more)
        goes to validation."""
        if by not in ("set", "run"):
            raise ValueError("by must be \"set\" or \"run\", not %r" % (by,))
        if not 0 <= validation <= 1:
            raise ValueError("validation must be between 0 and 1")
        groups = []
        for s in self.sets:
            if by == "set":
                groups.append((s, None))
            else:
                groups.extend((s, run) for run in s.runs())
        order = list(range(len(groups)))
        random.Random(seed).shuffle(order)
        n = int(round(validation * len(groups)))
        if validation > 0 and n == 0 and len(groups) >= 2:
            n = 1
        val = sorted(order[:n])
        train = sorted(order[n:])
        return (Selection([groups[i] for i in train]),
                Selection([groups[i] for i in val]))

    def torch_dataset(self, transform=None, excluded=False):
        return Selection([(s, None) for s in self.sets]).torch_dataset(
            transform, excluded)


class Selection:
    """Part of a dataset: whole sets, or runs of them (first, last index)."""

    def __init__(self, groups):
        self.groups = groups

    def records(self, load=None, excluded=False):
        for s, run in self.groups:
            for r in s.records(load, excluded):
                if run is None or run[0] <= r["index"] <= run[1]:
                    yield r

    def __iter__(self):
        return self.records()

    def __len__(self):
        return sum(1 for _ in self.records())

    def torch_dataset(self, transform=None, excluded=False):
        """A torch.utils.data.Dataset of (image, steering): the image as a
        float tensor of shape (3, height, width) in 0..1, or what transform
        makes of the PIL image; the steering as a float tensor."""
        try:
            import torch
            import torch.utils.data
        except ImportError as e:
            raise DatasetError("torch_dataset needs torch (python3-torch): %s"
                               % e) from e
        records = list(self.records("path", excluded))
        return _torch_class(torch)(records, transform)


_TORCH_CLASS = None


def _torch_class(torch):
    global _TORCH_CLASS
    if _TORCH_CLASS is None:
        class SteeringDataset(torch.utils.data.Dataset):
            def __init__(self, records, transform):
                self.records = records
                self.transform = transform

            def __len__(self):
                return len(self.records)

            def __getitem__(self, i):
                r = self.records[i]
                Image = _pil()
                with Image.open(r["path"]) as im:
                    im = im.convert("RGB")
                    if self.transform is not None:
                        x = self.transform(im)
                    else:
                        import numpy
                        a = numpy.asarray(im, dtype=numpy.uint8).copy()
                        x = torch.from_numpy(a).permute(2, 0, 1).float() / 255
                steering = r["steering"]
                y = torch.tensor(float("nan") if steering is None
                                 else float(steering))
                return x, y

        _TORCH_CLASS = SteeringDataset
    return _TORCH_CLASS


def _pil():
    try:
        from PIL import Image
        import numpy  # noqa: F401 - the arrays need it too
    except ImportError as e:
        raise DatasetError(
            "decoded images need Pillow and numpy (python3-pil, "
            "python3-numpy): %s" % e) from e
    return Image


class RecordSet:
    """One record set's folder."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.name = os.path.basename(self.path)
        self.manifest = self._read_json(MANIFEST, {})
        if not isinstance(self.manifest, dict):
            raise DatasetError("set %s: %s: not an object"
                               % (self.name, MANIFEST))
        self.exclusions = self._read_exclusions()

    def _read_json(self, file, missing):
        p = os.path.join(self.path, file)
        try:
            with _builtin_open(p, "rb") as f:
                text = f.read()
        except FileNotFoundError:
            return missing
        except OSError as e:
            raise DatasetError("set %s: %s: %s" % (self.name, file,
                                                   e.strerror)) from e
        try:
            return json.loads(text.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise DatasetError("set %s: %s: %s" % (self.name, file, e)) from e

    def _read_exclusions(self):
        data = self._read_json(EXCLUSIONS, [])
        if not isinstance(data, list):
            raise DatasetError("set %s: %s: not a list of ranges"
                               % (self.name, EXCLUSIONS))
        out = []
        for n, e in enumerate(data, 1):
            first = e.get("first") if isinstance(e, dict) else None
            last = e.get("last") if isinstance(e, dict) else None
            if not (_whole(first) and _whole(last) and 1 <= first <= last):
                raise DatasetError("set %s: %s: range %d has no valid first "
                                   "and last" % (self.name, EXCLUSIONS, n))
            out.append((first, last))
        return sorted(out)

    def excluded(self, index):
        return any(a <= index <= b for a, b in self.exclusions)

    def runs(self):
        """The manifest's runs as (first_index, last_index); one run of the
        whole set when the manifest has none."""
        runs = self.manifest.get("runs")
        if isinstance(runs, list) and runs:
            out = []
            for r in runs:
                if (isinstance(r, dict) and _whole(r.get("first_index"))
                        and _whole(r.get("last_index"))):
                    out.append((r["first_index"], r["last_index"]))
            if out:
                return out
        return [(1, math.inf)]

    def records(self, load=None, excluded=False):
        """The set's records in catalog order, as dicts with the catalog's
        keys plus "path", the image file's full path. load="bytes" adds
        "jpeg", the file's bytes; load="array" adds "array", the decoded
        picture as a numpy array (height, width, 3) of uint8. Records in
        excluded ranges are skipped unless excluded is true."""
        if load not in _LOADS:
            raise ValueError("load must be one of %r" % (_LOADS,))
        Image = _pil() if load == "array" else None
        catalog = os.path.join(self.path, CATALOG)
        try:
            f = _builtin_open(catalog, "rb")
        except OSError as e:
            raise DatasetError("set %s: %s: %s" % (self.name, CATALOG,
                                                   e.strerror)) from e
        with f:
            previous = 0
            for n, raw in enumerate(f, 1):
                if not raw.endswith(b"\n"):
                    break  # the writer has not finished this line
                r = self._parse(raw, n, previous)
                previous = r["index"]
                if not excluded and self.excluded(r["index"]):
                    continue
                if load in ("bytes", "array"):
                    data = self._image(r, n)
                    if load == "bytes":
                        r["jpeg"] = data
                    else:
                        import io
                        import numpy
                        try:
                            with Image.open(io.BytesIO(data)) as im:
                                r["array"] = numpy.asarray(im.convert("RGB"))
                        except Exception as e:  # Pillow raises many kinds
                            raise DatasetError(
                                "set %s: %s line %d: image %s cannot be "
                                "decoded: %s" % (self.name, CATALOG, n,
                                                 r["image"], e)) from e
                yield r

    def __iter__(self):
        return self.records()

    def _parse(self, raw, n, previous):
        where = "set %s: %s line %d" % (self.name, CATALOG, n)
        try:
            r = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise DatasetError("%s: %s" % (where, e)) from e
        if not isinstance(r, dict):
            raise DatasetError("%s: not an object" % where)
        index = r.get("index")
        if not _whole(index) or index < 1:
            raise DatasetError("%s: no valid index" % where)
        if index <= previous:
            raise DatasetError("%s: index not above the line before" % where)
        image = r.get("image")
        if not isinstance(image, str) or not _IMAGE.match(image):
            raise DatasetError("%s: no valid image path" % where)
        if not isinstance(r.get("received_at"), str):
            raise DatasetError("%s: no received_at" % where)
        r["path"] = os.path.join(self.path, image)
        return r

    def _image(self, r, n):
        try:
            with _builtin_open(r["path"], "rb") as f:
                return f.read()
        except OSError as e:
            raise DatasetError("set %s: %s line %d: image %s: %s"
                               % (self.name, CATALOG, n, r["image"],
                                  e.strerror)) from e


def _whole(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0

