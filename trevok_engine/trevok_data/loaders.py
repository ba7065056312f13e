"""Dataset readers: every supported format into one canonical image list.

`load_dataset(path, img_dir, fmt, log_fn)` returns (images, labels): a list of image
records {id, name, width, height, bboxes, polygons, polylines, keypoints, tags} and
the sorted label names. The format is detected from the path when not given.
Readers log only what the user should know ("  ! ..." lines: their skip report, a COCO
file chosen among several, image names that repeat), through `log_fn`.
"""

import datetime
import glob  # noqa: F401  (folder scans follow glob's rules: no dot files, no recursion)
import json
import os
import stat
import xml.etree.ElementTree as ET  # noqa: F401  (a broken XML file raises its ParseError)
from collections.abc import Callable

from trevok_engine import _native
from trevok_infer import _native as _image_native

FORMAT_CVAT = "cvat"
FORMAT_COCO = "coco"
FORMAT_YOLO = "yolo"
FORMAT_VOC = "voc"
FORMAT_LABELME = "labelme"

ALL_FORMATS = [FORMAT_CVAT, FORMAT_COCO, FORMAT_YOLO, FORMAT_VOC, FORMAT_LABELME]

_IMAGE_EXTS = set(_native.formats_image_extensions())


# ---- Shared helpers ----------------------------------------------------------

def _empty_image(img_id, name, width, height):
    """A new image record with five empty entry lists; sizes go through int()."""
    return {
        "id": str(img_id),
        "name": name,
        "width": int(width),
        "height": int(height),
        "bboxes": [],
        "polygons": [],
        "polylines": [],
        "keypoints": [],
        "tags": [],
    }


def _collect_labels(images):
    """The sorted distinct labels of every entry of every image (the readers' own rule)."""
    return _native.formats_collect_labels(images)


def _name_for(img_path, img_dir):
    """The stored name of an image found on disk: relative to `img_dir` when inside it, else absolute."""
    return _native.formats_name_image(os.fspath(img_path), os.fspath(img_dir) if img_dir else "")


def _report_skipped(skipped, log_fn):
    """One line per skip reason, in reason order: "  ! skipped <count> <reason>"."""
    for reason, count in sorted(skipped.items()):
        log_fn(f"  ! skipped {count} {reason}")


# How much of an image file's start is read for the size its header declares.
_HEADER_BYTES = 1 << 16


def _image_size(img_dir, name):
    """(width, height) from the image file's header, or None when it cannot be read.

    The core reads the size the common formats declare from the file's first bytes, as
    it is, however large (the readers refuse an image over the pixel limit); Pillow sizes
    the other formats. Only a regular file is opened: a FIFO would block and a device
    would never end."""
    try:
        from PIL import Image

        nonblock = getattr(os, "O_NONBLOCK", 0)
        fd = os.open(os.path.join(img_dir, name), os.O_RDONLY | getattr(os, "O_BINARY", 0) | nonblock)
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            if nonblock:
                os.set_blocking(fd, True)
            declared = _image_native.image_declared_size(f.read(_HEADER_BYTES))
            if declared is not None:
                return declared
            f.seek(0)
            with Image.open(f) as im:
                width, height = im.size
        return int(width), int(height)
    except Exception:
        return None


# ---- Format detection --------------------------------------------------------

def _sniff_xml(path):
    """"cvat" for an <annotations> root, "voc" for <annotation>, else None."""
    return _native.xml_sniff(os.fspath(path))


def _sniff_json(path):
    """"labelme" for an object with "shapes", "coco" for one with "images" and "annotations", else None."""
    return _native.json_sniff(os.fspath(path))


def _json_position_error(file):
    """ValueError "<file>: not valid JSON at line L column C (...)" when `file` does not parse."""
    try:
        with open(file, encoding="utf-8") as f:
            json.load(f)
    except json.JSONDecodeError as exc:
        raise ValueError(f"{file}: not valid JSON at line {exc.lineno} column {exc.colno} ({exc.msg})") from None
    except (OSError, UnicodeDecodeError):
        return


def detect_format(path):
    """The format tag of a dataset file or folder, decided from the path alone.

    A ".json" file that does not parse is reported with the parser's position."""
    try:
        return _native.formats_detect(os.fspath(path))
    except ValueError:
        if os.fspath(path).lower().endswith(".json") and os.path.isfile(path):
            _json_position_error(path)
        raise


# ---- CVAT for Images ---------------------------------------------------------

def _load_cvat(path, img_dir, log_fn):
    """A CVAT XML file, or the first CVAT file of a folder; `img_dir` and `log_fn` are unused."""
    from trevok_engine.trevok_data.split_annotations import parse_cvat_xml

    return parse_cvat_xml(_native.cvat_find_file(os.fspath(path)))


# ---- COCO --------------------------------------------------------------------

def _strict_json_error(file):
    """Raise the interpreter's own error for a file the core's JSON parser refused."""
    with open(file, encoding="utf-8") as f:
        json.load(f)
    raise ValueError(f"COCO: {file} holds JSON beyond the reader's limits (nesting over 1024 levels or over 4 GiB)")


def _coco_sizer(img_dir):
    if not img_dir:
        return None
    return lambda name: _image_size(img_dir, name)


def _load_coco(path, img_dir, log_fn):
    """A COCO JSON file, or the first COCO file of a folder."""
    files = _native.coco_find_files(os.fspath(path))
    file = files[0]
    if len(files) > 1:
        log_fn(f"  ! COCO: read {file}; passed over {len(files) - 1} other COCO file(s) in {path}")
    try:
        images, labels, skipped = _native.coco_read(file, _coco_sizer(img_dir))
    except json.JSONDecodeError:
        _strict_json_error(file)
        raise
    _report_skipped(skipped, log_fn)
    return images, labels


def _coco_annotation(ann, images_by_id, cats, skipped):
    """Add the entries of one COCO annotation to its image record in `images_by_id`.

    Counts skips in `skipped`; raises ValueError for values that are not numbers,
    after keeping the entries added before them.
    """
    image = images_by_id.get(ann.get("image_id"))
    if image is None:
        skipped["annotations with unknown image_id"] = skipped.get("annotations with unknown image_id", 0) + 1
        return
    category_id = ann.get("category_id")
    if category_id is None:
        skipped["annotations without category_id"] = skipped.get("annotations without category_id", 0) + 1
        return
    cat = cats.get(category_id)
    # One image and at most one category: the core reads it like a whole file.
    doc = {
        "images": [{"id": 0, "file_name": "-", "width": 1, "height": 1}],
        "categories": [] if cat is None else [{**cat, "id": category_id}],
        "annotations": [{**ann, "image_id": 0}],
    }
    rec = _native.coco_read_text(json.dumps(doc))
    for key in ("bboxes", "polygons", "polylines", "keypoints", "tags"):
        image[key].extend(rec[0][key])
    failed = False
    for reason, count in rec[1].items():
        if reason == "annotations with non-numeric values":
            failed = True
        else:
            skipped[reason] = skipped.get(reason, 0) + count
    if failed:
        raise ValueError("COCO annotation with a value that is not a number")


# ---- YOLO, Pascal VOC and LabelMe --------------------------------------------


def _fill_image_sizes(images, img_dir):
    """Take the size from the image file for records whose annotation gave none."""
    if not img_dir:
        return
    for im in images:
        if im["width"] <= 0 or im["height"] <= 0:
            size = _image_size(img_dir, im["name"])
            if size is not None:
                im["width"], im["height"] = size


def _yolo_label_path(img_path, roots, allow_flat):
    """The label file of an image: images/ -> labels/, beside the image, then (when
    allow_flat) <root>/labels/<stem>.txt for each root; None when none exists."""
    return _native.yolo_find_label(os.fspath(img_path), [os.fspath(r) for r in roots], bool(allow_flat))


# The text a description's `names`, `path` or split entries may come to. YAML aliases
# let a few hundred bytes stand for gigabytes of nested lists or repeated long texts, so
# values are taken only in the shapes read here and their size is counted before use.
_YAML_TEXT_LIMIT = 1 << 24
_YAML_SCALARS = (str, int, float, bool, type(None), datetime.date)


def _yaml_texts(values, key, yaml_path, shape):
    """The text forms of `values` (scalars only), refused in one line when a value is of
    another kind or all of them come to more than _YAML_TEXT_LIMIT characters."""
    total = 0
    for value in values:
        if not isinstance(value, _YAML_SCALARS):
            raise ValueError(f"YOLO dataset: '{key}' in {yaml_path} must be {shape}")
        # Only texts can be long: a number's text form is short (YAML caps digits on reading).
        total += len(value) if isinstance(value, str) else 32
        if total > _YAML_TEXT_LIMIT:
            raise ValueError(f"YOLO dataset: '{key}' in {yaml_path} holds more than {_YAML_TEXT_LIMIT} characters")
    return [str(value) for value in values]


def _yolo_class_names(spec, yaml_path):
    """Class id -> name from the description's `names`, or None when it gives none."""
    names = spec.get("names")
    shape = "a list of names or a mapping of class ids to names"
    if isinstance(names, dict) and names:
        texts = _yaml_texts(names.values(), "names", yaml_path, shape)
        names_map = {}
        for key, text in zip(names, texts):
            try:
                names_map[int(key)] = text
            except (TypeError, ValueError, OverflowError):
                raise ValueError(f"YOLO dataset: non-integer class id in 'names' of {yaml_path}") from None
        return names_map
    if isinstance(names, list) and names:
        return dict(enumerate(_yaml_texts(names, "names", yaml_path, shape)))
    return None


def _yaml_loader():
    """PyYAML's safe loader in C where the installed PyYAML has it (several times faster on a
    long `names` list), else the pure-Python one; both build the same plain values."""
    import yaml

    return getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def _yolo_description(yaml_path):
    """The parsed description (a mapping); one line naming the file when it does not parse.

    A file of more than _YAML_TEXT_LIMIT characters is refused before parsing: no value read
    from it could be taken, and parsing it would only cost time."""
    import yaml

    try:
        with open(yaml_path, encoding="utf-8") as f:
            text = f.read(_YAML_TEXT_LIMIT + 1)
        if len(text) <= _YAML_TEXT_LIMIT:
            spec = yaml.load(text, Loader=_yaml_loader()) or {}
    except yaml.MarkedYAMLError as exc:
        mark = exc.problem_mark or exc.context_mark
        where = f" (line {mark.line + 1}, column {mark.column + 1})" if mark is not None else ""
        raise ValueError(f"YOLO dataset description is not valid YAML: {yaml_path}: {exc.problem or exc.context}"
                         f"{where}") from None
    except RecursionError:
        raise ValueError(f"YOLO dataset description is not valid YAML: {yaml_path}: nested too deeply") from None
    except (yaml.YAMLError, ValueError) as exc:
        # ValueError: text that is not UTF-8, or an integer of more digits than Python converts.
        reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        raise ValueError(f"YOLO dataset description is not valid YAML: {yaml_path}: {reason}") from None
    if len(text) > _YAML_TEXT_LIMIT:
        raise ValueError(f"YOLO dataset description holds more than {_YAML_TEXT_LIMIT} characters: {yaml_path}")
    if not isinstance(spec, dict):
        raise ValueError(f"YOLO dataset description must be a mapping: {yaml_path}")
    return spec


def _yolo_split_path(entry, base):
    """A train/val/test entry of a data.yaml as a path under `base`.

    Export tools often write "../train/images" for a yaml that sits beside train/; as in the
    YOLO library, such an entry that names nothing is tried again without its "../".
    """
    if os.path.isabs(entry):
        return entry
    path = os.path.normpath(os.path.join(base, entry))
    if not os.path.exists(path) and entry.startswith("../"):
        path = os.path.normpath(os.path.join(base, entry[3:]))
    return path


def _yolo_classes_txt(root, base):
    """Class id -> name from classes.txt (line i names class i; blank lines name nothing)."""
    for folder in (root, base):
        path = os.path.join(folder, "classes.txt")
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return {i: line.strip() for i, line in enumerate(f) if line.strip()}
    return {}


def _load_yolo(path, img_dir, log_fn):
    """A YOLO dataset: a data.yaml (or a folder holding one, or images/ + labels/ and
    classes.txt); image sizes from the image files."""
    import yaml  # noqa: F401  (every YOLO load needs PyYAML, also one without a description)

    COORD_TOL = 0.01
    yaml_path = None
    if os.path.isfile(path) and os.fspath(path).lower().endswith((".yaml", ".yml")):
        yaml_path = path
        root = os.path.dirname(os.path.abspath(path))
    elif os.path.isdir(path):
        root = os.path.abspath(path)
        for candidate in ("data.yaml", "data.yml", "dataset.yaml"):
            if os.path.isfile(os.path.join(root, candidate)):
                yaml_path = os.path.join(root, candidate)
                break
    else:
        raise ValueError(f"YOLO dataset path not found: {path}")

    base = root
    names_map = None
    pose = False
    img_srcs = []
    if yaml_path is not None:
        spec = _yolo_description(yaml_path)
        pose = bool(spec.get("kpt_shape"))
        names_map = _yolo_class_names(spec, yaml_path)
        data_root = spec.get("path")
        data_root = _yaml_texts([data_root], "path", yaml_path, "a path")[0].strip() if data_root else ""
        if data_root:
            base = data_root if os.path.isabs(data_root) else os.path.normpath(os.path.join(root, data_root))
        for key in ("train", "val", "test"):
            value = spec.get(key)
            if not value:
                continue
            items = _yaml_texts(value if isinstance(value, list) else [value], key, yaml_path,
                                "a path or a list of paths")
            img_srcs.extend(_yolo_split_path(item, base) for item in items)
    if not img_srcs:
        images_folder = os.path.join(root, "images")
        img_srcs = [images_folder] if os.path.isdir(images_folder) else [root]
    if names_map is None:
        names_map = _yolo_classes_txt(root, base)
    if not names_map:
        raise ValueError("YOLO dataset: no class names found — need 'names' in data.yaml or a classes.txt.")

    image_files, seen = [], set()

    def _add(p):
        if p not in seen:
            seen.add(p)
            image_files.append(p)

    exts = sorted(_IMAGE_EXTS)
    for src in img_srcs:
        found = _native.yolo_list_images(src, base, exts)
        if found is None:
            log_fn(f"  ! YOLO split path not found, skipped: {src}")
            continue
        for p in found:
            _add(p)
    if not image_files:
        raise ValueError(f"YOLO dataset: no images found under {img_srcs}")

    from PIL import Image  # noqa: F401  (a missing Pillow fails the load here)

    paths = sorted(image_files)
    sizes = [_image_size(os.path.dirname(p), os.path.basename(p)) for p in paths]
    label_roots = [base, root] if base != root else [root]
    # Class ids beyond 64 bits can never match a label line's id.
    names = [(k, v) for k, v in names_map.items() if -(2**63) <= k < 2**63]
    abs_img_dir = os.path.abspath(img_dir) if img_dir else None
    images, labels, skipped = _native.yolo_read_images(paths, sizes, names, pose, COORD_TOL, label_roots, abs_img_dir)
    _report_skipped(skipped, log_fn)
    return images, labels


def _load_annotation_files(path, img_dir, log_fn, list_files, read_files, none_found):
    """The shape of the one-file-per-image readers: list, read, fill sizes, report."""
    files = list_files(os.fspath(path))
    if not files:
        raise ValueError(f"{none_found}{path}")
    images, labels, skipped = read_files(files)
    _fill_image_sizes(images, img_dir)
    _report_skipped(skipped, log_fn)
    return images, labels


def _load_voc(path, img_dir, log_fn):
    """Pascal VOC files: one file, path/Annotations/*.xml, or path/*.xml."""
    return _load_annotation_files(path, img_dir, log_fn, _native.voc_list_files, _native.voc_read_files,
                                  "Pascal VOC: no .xml files found under ")


def _load_labelme(path, img_dir, log_fn):
    """LabelMe files: one file or path/*.json."""
    return _load_annotation_files(path, img_dir, log_fn, _native.labelme_list_files,
                                  _native.labelme_read_files, "LabelMe: no .json files found under ")


# ---- Entry point (keep last: the table binds every reader above) -------------

_LOADERS = {
    FORMAT_CVAT: _load_cvat,
    FORMAT_COCO: _load_coco,
    FORMAT_YOLO: _load_yolo,
    FORMAT_VOC: _load_voc,
    FORMAT_LABELME: _load_labelme,
}


def load_dataset(
    path: str | os.PathLike[str],
    img_dir: str | os.PathLike[str] | None = None,
    fmt: str | None = None,
    log_fn: Callable[[str], object] = print,
) -> tuple[list[dict], list[str]]:
    """Read a dataset into (image records, sorted labels); `fmt` empty or None detects the format.

    `path` is the annotation file or folder, `img_dir` the image folder (used by the readers
    that make names relative to it or read image sizes from it), `fmt` one of "cvat",
    "coco", "yolo", "voc", "labelme" in any case. An image record has "id", "name", "width"
    and "height" (pixels, 0 when unknown) and the entry lists "bboxes" (xtl, ytl, xbr, ybr),
    "polygons" and "polylines" ((x, y) points), "keypoints" (x, y) and "tags", each entry
    with its "label"; coordinates are pixels of the stored image. The labels are every
    distinct label, sorted by code point. Skipped entries are reported through `log_fn`.

    Raises ValueError for an empty path and for an unknown or undetectable format,
    FileNotFoundError for a path that does not exist; a reader's own errors (OSError,
    xml.etree.ElementTree.ParseError, ValueError for malformed content) pass through.
    """
    if path is None or (isinstance(path, (str, bytes)) and not path):
        raise ValueError("load_dataset: empty dataset path")
    tag = ("" if fmt is None else fmt).strip().lower()
    if not tag:
        tag = detect_format(path)
    if tag not in _LOADERS:
        raise ValueError(f"Unknown dataset format {tag!r} — expected one of {ALL_FORMATS!r}")
    images, labels = _LOADERS[tag](path, img_dir, log_fn)
    _report_repeated_names(images, log_fn)
    return images, labels


def _report_repeated_names(images, log_fn):
    """One line for image names that more than one record carries (they name one file)."""
    repeated = _native.formats_repeated_names(images)
    if repeated:
        shown = ", ".join(repr(n) for n in repeated[:3]) + (", ..." if len(repeated) > 3 else "")
        log_fn(f"  ! {len(repeated)} image name(s) repeat in this dataset: {shown}")
