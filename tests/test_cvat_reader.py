"""CVAT for Images reading, hostile XML and the annotation-type census."""

import os
import re
import xml.etree.ElementTree as ET

import pytest

from trevok_engine.trevok_data.loaders import _load_cvat, load_dataset
from trevok_engine.trevok_data.split_annotations import (
    ALL_TYPES, BBOX_TYPE, KEYPOINT_TYPE, POLYGON_TYPE, POLYLINE_TYPE, TAG_TYPE, _parse_points,
    count_annotation_types, detect_annotation_types, filter_images_by_type, get_labels_for_type, parse_cvat_xml)

VOC = "<annotation><filename>a.jpg</filename></annotation>"


def cvat(tmp_path, body, name="a.xml", root="annotations"):
    path = os.path.join(tmp_path, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f'<?xml version="1.0" encoding="utf-8"?>\n<{root}>\n<version>1.1</version>\n'
                f'<meta><task><labels><label><name>only_meta</name></label></labels></task></meta>\n'
                f'{body}\n</{root}>\n')
    return path


def test_every_kind_in_its_own_document_order(tmp_path):
    path = cvat(tmp_path, """
      <image id="7" name="sub/a b.jpg" width=" 1920 " height="1_080">
        <polygon label="roof" points="0,0;10,0;10,10" occluded="0"/>
        <box label="car" xtl="1.5" ytl="2" xbr="-3e1" ybr="4" z_order="3"><attribute name="x">1</attribute></box>
        <polygon label="roof" points="1,1;2,1;2,2;1,2"/>
        <polyline label="lane" points="0,0;10,0"/>
        <polygon label="tiny" points="0,0;10,0"/>
        <points label="eye" points="1,2;3,4;5,6"/>
        <tag label="night"/>
        <box label="car"/>
        <track label="ignored"/>
        <ellipse label="ignored_too" cx="1" cy="1" rx="1" ry="1"/>
      </image>
      <image/>
      <image/>
      <group><image id="9" name="nested.jpg"/></group>""")
    images, labels = parse_cvat_xml(path)
    assert labels == ["car", "eye", "lane", "night", "roof", "tiny"]
    a, empty, empty2 = images
    assert list(a) == ["id", "name", "width", "height", "bboxes", "polygons", "polylines", "keypoints", "tags"]
    assert (a["id"], a["name"], a["width"], a["height"]) == ("7", "sub/a b.jpg", 1920, 1080)
    assert a["bboxes"] == [{"label": "car", "xtl": 1.5, "ytl": 2.0, "xbr": -30.0, "ybr": 4.0},
                           {"label": "car", "xtl": 0.0, "ytl": 0.0, "xbr": 0.0, "ybr": 0.0}]
    assert a["polygons"] == [{"label": "roof", "points": [(0.0, 0.0), (10.0, 0.0), (10.0, 10.0)]},
                             {"label": "roof", "points": [(1.0, 1.0), (2.0, 1.0), (2.0, 2.0), (1.0, 2.0)]}]
    assert a["polylines"] == [{"label": "lane", "points": [(0.0, 0.0), (10.0, 0.0)]}]
    assert a["keypoints"] == [{"label": "eye", "x": 1.0, "y": 2.0}, {"label": "eye", "x": 3.0, "y": 4.0},
                              {"label": "eye", "x": 5.0, "y": 6.0}]
    assert a["tags"] == [{"label": "night"}]
    assert list(a["bboxes"][0]) == ["label", "xtl", "ytl", "xbr", "ybr"]
    assert empty == empty2 == {"id": "0", "name": "", "width": 0, "height": 0, "bboxes": [], "polygons": [],
                               "polylines": [], "keypoints": [], "tags": []}
    assert isinstance(a["polygons"][0]["points"][0], tuple)


def test_subsets_name_their_images_apart(tmp_path):
    path = tmp_path / "annotations.xml"
    path.write_text(
        '<annotations><image id="0" name="img0.jpg" subset="Train" width="4" height="4"/>'
        '<image id="1" name="img0.jpg" subset="Test" width="4" height="4"/>'
        '<image id="2" name="img1.jpg" subset="" width="4" height="4"/>'
        '<image id="3" name="img1.jpg" width="4" height="4"/></annotations>', encoding="utf-8")
    log = []
    images, _ = load_dataset(str(path), log_fn=log.append)
    assert [im["name"] for im in images] == ["Train/img0.jpg", "Test/img0.jpg", "img1.jpg", "img1.jpg"]
    assert log == ["  ! 1 image name(s) repeat in this dataset: 'img1.jpg'"]


def test_namespaced_elements_are_other_names(tmp_path):
    path = cvat(tmp_path, '<image id="1"><box label="a"/><box xmlns="urn:x" label="b"/><n:box xmlns:n="urn:y"/></image>'
                          '<image xmlns="urn:x" id="2"/><image xmlns="" id="3"/>')
    images, labels = parse_cvat_xml(path)
    assert [im["id"] for im in images] == ["1", "3"] and labels == ["a"]
    ns_root = tmp_path / "ns.xml"
    ns_root.write_text('<annotations xmlns="urn:x"><image id="1"/></annotations>')
    assert parse_cvat_xml(str(ns_root)) == ([], [])


def test_label_list_comes_from_shapes_only(tmp_path):
    images, labels = parse_cvat_xml(cvat(tmp_path, '<image><box/><points label="p" points="x"/></image>'))
    assert labels == ["", "p"] and images[0]["keypoints"] == []
    assert parse_cvat_xml(cvat(tmp_path, "", name="b.xml", root="other")) == ([], [])


@pytest.mark.parametrize("text, points", [
    ("1,2;;3,4", [(1.0, 2.0), (3.0, 4.0)]),
    ("1,2,3;4,5", [(4.0, 5.0)]),
    ("1;2", []),
    ("1,a;3,4", [(3.0, 4.0)]),
    ("", []),
    ("  \t ", []),
    (" 1 , 2 ; 3,4 ;", [(1.0, 2.0), (3.0, 4.0)]),
    ("1_0,2e1;inf,-nan", [(10.0, 20.0)]),
    ("0,0;0,0", [(0.0, 0.0), (0.0, 0.0)]),
])
def test_parse_points(text, points):
    got = _parse_points(text)
    assert got[: len(points)] == points
    if text == "1_0,2e1;inf,-nan":
        assert len(got) == 2 and got[1][0] == float("inf") and got[1][1] != got[1][1]
    else:
        assert len(got) == len(points)


@pytest.mark.parametrize("attrs, message", [
    ('width="1920.0"', "invalid literal for int() with base 10: '1920.0'"),
    ('height=""', "invalid literal for int() with base 10: ''"),
    # A huge value is cut to the interpreter's 200 characters of its repr.
    ('width="' + "9x" * 500_000 + '"', "invalid literal for int() with base 10: '" + ("9x" * 100)[:199]),
], ids=["float text", "empty", "huge"])
def test_bad_size_ends_the_load(tmp_path, attrs, message):
    with pytest.raises(ValueError) as e:
        parse_cvat_xml(cvat(tmp_path, f"<image {attrs}/>"))
    assert str(e.value) == message


def test_many_images_keep_their_order_labels_and_errors(tmp_path):
    # Enough images that the reader hands them over in several batches while it reads.
    body = "".join(f'<image id="{i}" name="{i}.jpg"><polygon label="l{i // 50}" points="{i},0;1,1;2,{i}"/></image>'
                   for i in range(300))
    images, labels = parse_cvat_xml(cvat(tmp_path, body))
    assert [im["id"] for im in images] == [str(i) for i in range(300)]
    assert [im["polygons"] for im in images] == [
        [{"label": f"l{i // 50}", "points": [(float(i), 0.0), (1.0, 1.0), (2.0, float(i))]}] for i in range(300)]
    assert labels == [f"l{k}" for k in range(6)]
    with pytest.raises(ValueError, match="^invalid literal for int"):
        parse_cvat_xml(cvat(tmp_path, body + '<image width="x"/>', name="bad.xml"))


def test_bad_box_coordinate_ends_the_load(tmp_path):
    with pytest.raises(ValueError, match="^could not convert string to float: 'abc'$"):
        parse_cvat_xml(cvat(tmp_path, '<image><box label="a" xtl="abc"/></image>'))


@pytest.mark.parametrize("text", [
    "<annotations><image></annotations>",
    "<annotations>",
    "",
    "<annotations/><annotations/>",
    "<annotations/>junk",
    "<a b=1/>",
    # What pugixml itself lets through: the strict check refuses it as the interpreter's parser does.
    '<annotations><image id="1" name="a.jpg" name="b.jpg"/></annotations>',
    '<annotations><image name="&undefined;"/></annotations>',
    '<annotations><image name="a&#0;"/></annotations>',
    '<annotations><image name="a"><tag label="x&#xD800;"/></image></annotations>',
    "<annotations><image/></annotations>\x01",
])
def test_syntax_errors_raise_the_xml_parse_error(tmp_path, text):
    path = os.path.join(tmp_path, "bad.xml")
    with open(path, "w") as f:
        f.write(text)
    with pytest.raises(ET.ParseError) as e:
        parse_cvat_xml(path)
    assert isinstance(e.value.position, tuple) and "line" in str(e.value)
    assert str(e.value).startswith(path + ": ")  # the dataset may be one file of many
    with pytest.raises(ET.ParseError) as ours:  # the same fault as the interpreter names it
        ET.parse(path)
    assert str(e.value).removeprefix(path + ": ").split(":")[0] == str(ours.value).split(":")[0]


def test_missing_file_and_folder_choice(tmp_path):
    with pytest.raises(FileNotFoundError):
        parse_cvat_xml(str(tmp_path / "missing.xml"))
    with pytest.raises(FileNotFoundError):
        load_dataset(str(tmp_path / "missing.xml"), fmt="cvat")
    folder = tmp_path / "ds"
    folder.mkdir()
    (folder / "a.xml").write_text(VOC)
    with pytest.raises(ValueError, match=f"^CVAT: no CVAT .xml found in {folder}$"):
        _load_cvat(str(folder), None, print)
    cvat(folder, '<image id="c"/>', name="c.xml")
    cvat(folder, '<image id="b"/>', name="b.xml")
    assert _load_cvat(str(folder), None, print)[0][0]["id"] == "b"
    # A file given directly is parsed whatever its root.
    assert _load_cvat(str(folder / "a.xml"), None, print) == ([], [])


def test_entities_are_never_expanded_or_fetched(tmp_path):
    # Entities a document type declares are refused where they are used, never expanded.
    laughs = "".join(f'<!ENTITY lol{i} "{("&lol%d;" % (i - 1)) * 10}">' for i in range(1, 10))
    bomb = tmp_path / "bomb.xml"
    bomb.write_text(f'<?xml version="1.0"?><!DOCTYPE annotations [<!ENTITY lol0 "lol">{laughs}]>'
                    '<annotations><image name="&lol9;"><tag label="&lol9;"/></image></annotations>')
    with pytest.raises(ET.ParseError, match=f"^{re.escape(str(bomb))}: undefined entity: line 1, column "):
        parse_cvat_xml(str(bomb))

    secret = tmp_path / "secret.txt"
    secret.write_text("TOP-SECRET")
    xxe = tmp_path / "xxe.xml"
    xxe.write_text(f'<?xml version="1.0"?><!DOCTYPE annotations [<!ENTITY xxe SYSTEM "file://{secret}">]>'
                   '<annotations><image name="&xxe;"><tag label="&xxe;"/></image></annotations>')
    with pytest.raises(ET.ParseError, match=f"^{re.escape(str(xxe))}: undefined entity") as e:
        parse_cvat_xml(str(xxe))
    assert "TOP-SECRET" not in str(e.value)
    # A document type that declares nothing used is passed over.
    quiet = tmp_path / "quiet.xml"
    quiet.write_text('<?xml version="1.0"?><!DOCTYPE annotations [<!ENTITY e "x">]><annotations><image name="a"/></annotations>')
    assert parse_cvat_xml(str(quiet))[0][0]["name"] == "a"
    # Standard escapes still read as text.
    amp = cvat(tmp_path, '<image name="a&amp;b &#233;"/>', name="amp.xml")
    assert parse_cvat_xml(amp)[0][0]["name"] == "a&b é"


# ---- Census and label lists ---------------------------------------------------

def rec(**lists):
    r = {"id": "0", "name": "x", "width": 0, "height": 0, "bboxes": [], "polygons": [], "polylines": [],
         "keypoints": [], "tags": []}
    r.update(lists)
    return r


def test_type_constants():
    assert (BBOX_TYPE, POLYGON_TYPE, KEYPOINT_TYPE, POLYLINE_TYPE, TAG_TYPE) == (
        "bbox", "polygon", "keypoint", "polyline", "tag")
    assert ALL_TYPES == ["bbox", "polygon", "keypoint", "polyline", "tag"]


def test_count_annotation_types():
    assert count_annotation_types([]) == (set(), {})
    present, counts = count_annotation_types([rec()])
    assert present == set() and list(counts.items()) == [
        ("bbox", 0), ("polygon", 0), ("polyline", 0), ("keypoint", 0), ("tag", 0)]
    box = {"label": "a"}
    images = [rec(bboxes=[box, box]), rec(bboxes=[box] * 3, tags=[box]), rec(keypoints=[box] * 4)]
    present, counts = count_annotation_types(images)
    assert present == {"bbox", "tag", "keypoint"}
    assert counts == {"bbox": 5, "polygon": 0, "polyline": 0, "keypoint": 4, "tag": 1}


def test_labels_and_filter_by_type():
    images = [rec(bboxes=[{"label": "cat"}, {"label": "Dog"}], tags=[{"label": "zzz"}]),
              rec(bboxes=[{"label": "ant"}, {"label": "cat"}], polygons=[{"label": "p", "points": []}]),
              rec()]
    assert get_labels_for_type(images, "bbox") == ["Dog", "ant", "cat"]
    assert get_labels_for_type(images, "tag") == ["zzz"]
    with pytest.raises(KeyError, match="boxes"):
        get_labels_for_type([], "boxes")
    kept = filter_images_by_type(images, "polygon")
    assert kept == [images[1]] and kept[0] is images[1]
    with pytest.raises(KeyError):
        filter_images_by_type(images, "boxes")


def test_detect_annotation_types(tmp_path):
    path = cvat(tmp_path, '<image><box label="a"/><points label="k" points="1,2;3,4"/></image>')
    assert detect_annotation_types(path) == ({"bbox", "keypoint"},
                                             {"bbox": 1, "polygon": 0, "polyline": 0, "keypoint": 2, "tag": 0})
