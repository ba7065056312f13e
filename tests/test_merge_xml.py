import os
import resource
import signal
import subprocess
import sys
import types

import pytest

import merge_minidom
from trevok_engine import merge_xml_annotations as mx

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HEAD = """<?xml version="1.0" encoding="utf-8"?>
<annotations>
  <version>1.1</version>
  <meta>
    <task>
      <labels>
        <label>
          <name>car</name>
          <attributes>
          </attributes>
        </label>
      </labels>
    </task>
  </meta>
"""

# Each row: the inputs of one merge. The written text must equal what ElementTree and minidom make.
LAYOUT_ROWS = {
    "whitespace, comments and PIs": [
        HEAD + '  <!-- x -->\n  <image id="9" name="a.jpg" width="4" height="3" extra="1">\n'
        '    <box label="car" xtl="1" ytl="2" xbr="3" ybr="4"><attribute name="n">v<!--c-->w</attribute></box>\n'
        '    <?pi data?>\n    <tag label="t"/>\n  </image>\n</annotations>\n',
        '<annotations><image name="b.jpg"><points label="p" points="1,2"/>after<?pi?>more</image>'
        '<image name="c.jpg" subset="Train">only text</image></annotations>',
    ],
    "escaping and attribute order": [
        '<annotations><meta><task><labels><label><name>a&amp;b &lt;c&gt; "q"</name></label></labels></task></meta>'
        '<image height="2" name="R&amp;D &quot;x&quot; &gt;.jpg" width="1"><box z="1" a="&lt;&amp;" m="\'"/></image>'
        "</annotations>",
        '<annotations><image name="caf\u00e9 \u2192.jpg"><tag label="\u00fc"><![CDATA[<raw> & ]]>x</tag></image>'
        "</annotations>",
    ],
    "empty elements and missing parts": [
        "<root><image/><image name=''><box/></image></root>",
        "<annotations><meta/><image name='n.jpg' width='07'><e></e><f>  </f></image></annotations>",
    ],
    "label merge rules": [
        "<annotations><meta><task><labels><label><name> cat </name><color>#1</color></label>"
        "<label><name>   </name></label><label/><label><name>Cat</name></label></labels></task></meta>"
        "<meta><task><labels><label><name>ignored</name></label></labels></task></meta></annotations>",
        "<annotations><meta><task><labels>\n <label><name>cat</name><color>#2</color></label>\n"
        " <label><name>dog</name></label>\n</labels></task></meta></annotations>",
    ],
}


def _write(folder, texts):
    paths = []
    for i, text in enumerate(texts):
        path = os.path.join(folder, f"in{i}.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        paths.append(path)
    return paths


def _merge(paths, out):
    parsed = [(p, *mx.parse_xml(p)) for p in paths]
    assert mx.check_duplicates(parsed) == {}
    labels = mx.merge_labels([entry[2] for entry in parsed])
    mx.save_xml(mx.build_merged_xml(parsed, labels), out)
    with open(out, "rb") as f:
        return f.read()


@pytest.mark.parametrize("row", sorted(LAYOUT_ROWS))
def test_layout_matches_elementtree_and_minidom(row, tmp_path):
    paths = _write(str(tmp_path), LAYOUT_ROWS[row])
    written = _merge(paths, str(tmp_path / "sub" / "dir" / "m.xml"))
    assert written.decode("utf-8") == merge_minidom.merged_text(paths)
    assert not written.startswith(b"<?xml") and written.endswith(b"</annotations>\n")
    assert not written.endswith(b"\n\n")


def _same_tree(native, plain):
    """The element-tree reading of a native element equals ElementTree's of the same element."""
    assert (native.tag, native.attrib, native.text, native.tail) == (plain.tag, plain.attrib, plain.text, plain.tail)
    assert list(native.keys()) == list(plain.keys()) and len(native) == len(plain)
    assert [native.get(k) for k in plain.keys()] + [native.get("nope", 7)] == [plain.get(k) for k in plain.keys()] + [7]
    assert [e.tag for e in native.iter()] == [e.tag for e in plain.iter()]
    assert [e.tag for e in native.iter("box")] == [e.tag for e in plain.iter("box")]
    for n, p in zip(native, plain):
        _same_tree(n, p)


@pytest.mark.parametrize("row", sorted(LAYOUT_ROWS))
def test_parsed_and_merged_elements_read_like_elementtree(row, tmp_path):
    paths = _write(str(tmp_path), LAYOUT_ROWS[row])
    parsed = [(p, *mx.parse_xml(p)) for p in paths]
    for (_path, images, labels, names), path in zip(parsed, paths):
        plain_images, plain_labels = merge_minidom.parse(path)
        assert type(images) is list and type(labels) is list and type(names) is set
        assert names == {im.get("name", "") for im in plain_images}
        for native, plain in zip(images + labels, plain_images + plain_labels, strict=True):
            _same_tree(native, plain)
    merged = mx.merge_labels([entry[2] for entry in parsed])
    root = mx.build_merged_xml(parsed, merged)
    _same_tree(root, merge_minidom.merged_root(paths))
    assert root[0] == root.find("version") and root.findtext("version") == "1.1" and root.find("nope") is None
    assert [e.get("id") for e in root.findall("image")] == [str(i) for i in range(len(root) - 2)]
    with pytest.raises(IndexError):
        root[len(root)]
    # The inputs stay whole: their children are still there to be counted.
    assert [len(im) for im in parsed[0][1]] == [len(im) for im in merge_minidom.parse(paths[0])[0]]
    out = tmp_path / "m.xml"
    mx.save_xml(root, str(out))
    assert out.read_text(encoding="utf-8") == merge_minidom.merged_text(paths)


def test_merged_document_in_full(tmp_path):
    paths = _write(str(tmp_path), [
        "<annotations><image id='7' name='a.jpg' width='5' height='6' x='1'><box label='car'/></image>"
        "<image name='a.jpg'/></annotations>",
        "<annotations><meta><task><labels><label><name> car </name></label></labels></task></meta>"
        "<image/></annotations>",
    ])
    assert _merge(paths, str(tmp_path / "m.xml")).decode() == (
        "<annotations>\n"
        "  <version>1.1</version>\n"
        "  <meta>\n"
        "    <task>\n"
        "      <name>Merged Annotations</name>\n"
        "      <size>3</size>\n"
        "      <mode>annotation</mode>\n"
        "      <labels>\n"
        "        <label>\n"
        "          <name> car </name>\n"
        "        </label>\n"
        "      </labels>\n"
        "    </task>\n"
        "  </meta>\n"
        '  <image id="0" name="a.jpg" width="5" height="6">\n'
        '    <box label="car"/>\n'
        "  </image>\n"
        '  <image id="1" name="a.jpg" width="0" height="0"/>\n'
        '  <image id="2" name="" width="0" height="0"/>\n'
        "</annotations>\n"
    )
    assert mx.parse_xml(paths[1])[2] == {""}


def test_line_breaks_in_attribute_values_survive(tmp_path):
    # minidom would write these raw, and a reader folds raw ones into blanks.
    paths = _write(str(tmp_path), ["<a><image name='x&#10;y&#9;z&#13;.jpg'/></a>", "<a><image>t<b>&#13;</b></image></a>"])
    text = _merge(paths, str(tmp_path / "m.xml")).decode()
    assert 'name="x&#10;y&#9;z&#13;.jpg"' in text and "<b>&#13;</b>" in text
    again = mx.parse_xml(str(tmp_path / "m.xml"))
    assert again[2] == {"x\ny\tz\r.jpg", ""}


def _program(args, cwd, fsize=None):
    env = dict(os.environ, PYTHONPATH=REPO + os.pathsep + os.environ.get("PYTHONPATH", ""))

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    return subprocess.run([sys.executable, "-m", "trevok_engine.merge_xml_annotations", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, encoding="utf-8",
                          preexec_fn=limit if fsize else None)


@pytest.fixture
def run_main(capsys, monkeypatch):
    """The program in this process: (status, standard output, standard error)."""

    def run(args, cwd):
        monkeypatch.chdir(cwd)
        monkeypatch.setattr(sys, "argv", ["merge_xml_annotations", *args])
        try:
            mx.main()
            code = 0
        except SystemExit as exc:
            code = exc.code
        captured = capsys.readouterr()
        return types.SimpleNamespace(returncode=code, stdout=captured.out, stderr=captured.err)

    return run


def _images(names, children=""):
    return "<annotations>" + "".join(f'<image name="{n}">{children}</image>' for n in names) + "</annotations>"


def test_program_report_and_exit_codes(tmp_path, run_main):
    (tmp_path / "imgs").mkdir()
    for n in ("p1.jpg", "p2.jpg"):
        (tmp_path / "imgs" / n).write_bytes(b"")
    paths = _write(str(tmp_path), [
        "<annotations><meta><task><labels><label><name>car</name></label></labels></task></meta>"
        '<image name="p1.jpg"><box/><tag/></image></annotations>',
        _images(["p2.jpg"], "<box/>"),
    ])
    done = _program([*paths, "--out", "m.xml", "--images-dir", "imgs"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "\n" + "═" * 55 + "\n  CVAT XML Merger\n" + "═" * 55 + "\n\n"
        "--- Step 1: Parsing XML files ---\n"
        "  in0.xml                   →   1 images |    2 annotations\n"
        "  in1.xml                   →   1 images |    1 annotations\n\n"
        "  Total images across all XMLs : 2\n\n"
        "--- Step 2: Checking for duplicate image names ---\n"
        "  No duplicates found — all image names are unique.\n\n"
        "--- Step 3: Verifying images exist on disk ---\n"
        "  All 2 images verified on disk.\n\n"
        "--- Step 4: Merging label definitions ---\n"
        "  Unique labels (1): ['car']\n\n"
        "--- Step 5: Building merged XML ---\n"
        "--- Step 6: Saving to m.xml ---\n\n"
        + "═" * 55 + "\n  Merge Complete\n" + "─" * 55 + "\n"
        "  Images merged     : 2\n"
        "  Unique labels     : 1\n\n"
        "  Annotations by type:\n"
        "    box            : 2\n"
        "    tag            : 1\n\n"
        "  Output → m.xml\n" + "═" * 55 + "\n\n"
    )
    assert (tmp_path / "m.xml").read_text().count("<image ") == 2

    skipped = run_main([*paths, "--out", "m2.xml", "--images-dir", ""], tmp_path)
    assert "--- Step 3: skipped (no --images-dir given) ---" in skipped.stdout

    one = run_main([paths[0], "--out", "x.xml"], tmp_path)
    assert one.returncode == 2 and one.stdout == "" and "need at least two input XMLs to merge" in one.stderr
    assert run_main([*paths], tmp_path).returncode == 2

    missing = run_main([paths[0], "nope.xml", "--out", "x.xml"], tmp_path)
    assert missing.returncode == 1 and missing.stderr == "XML not found: nope.xml\n"
    assert "  in0.xml " in missing.stdout and not (tmp_path / "x.xml").exists()

    broken = _write(str(tmp_path / "imgs"), ["<annotations><image></annotations>"])[0]
    bad = run_main([paths[0], broken, "--out", "x.xml"], tmp_path)
    assert bad.returncode == 1 and bad.stderr.startswith(f"{broken}: mismatched tag: line 1")
    assert not (tmp_path / "x.xml").exists()


def test_duplicates_refuse_and_leave_the_output_alone(tmp_path, run_main):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first = _write(str(tmp_path / "a"), [_images(["z.jpg", "x.jpg", "x.jpg", "u.jpg"])])[0]
    second = _write(str(tmp_path / "b"), [_images(["x.jpg", "z.jpg"])])[0]
    out = tmp_path / "m.xml"
    out.write_text("keep")
    refused = run_main([first, second, "--out", str(out)], tmp_path)
    assert refused.returncode == 1
    assert refused.stdout.split("--- Step 2: Checking for duplicate image names ---\n")[1] == (
        "\n  DUPLICATES FOUND — merge aborted.\n\n"
        f"  {'Image Name':<40} Found In\n"
        "  " + "─" * 70 + "\n"
        f"  {'x.jpg':<40}\n    → a/in0.xml\n    → b/in0.xml\n"
        f"  {'z.jpg':<40}\n    → a/in0.xml\n    → b/in0.xml\n\n"
    )
    assert refused.stderr == "  ACTION: Rename the duplicate images in CVAT and re-export before merging.\n"
    assert out.read_text() == "keep"

    twice = run_main([first, first, "--out", str(out)], tmp_path)
    assert twice.returncode == 1 and twice.stdout.count("    → in0.xml") == 6
    assert out.read_text() == "keep"


def test_report_tells_inputs_with_one_file_name_apart(tmp_path, run_main):
    for folder in ("Train", "Test"):
        (tmp_path / folder).mkdir()
    first = _write(str(tmp_path / "Train"), [_images(["a.jpg"])])[0]
    second = _write(str(tmp_path / "Test"), [_images(["b.jpg"])])[0]
    done = run_main([first, second, "--out", "m.xml"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "  Train/in0.xml             →   1 images |" in done.stdout
    assert "  Test/in0.xml              →   1 images |" in done.stdout


def test_project_exports_keep_each_images_subset(tmp_path):
    # Train/img0.jpg and Test/img0.jpg of one project export stay two images of two subsets.
    paths = _write(str(tmp_path), [
        '<annotations><image id="0" name="img0.jpg" subset="Train" task_id="1" width="4" height="3"/>'
        '<image id="1" name="img0.jpg" subset="Test" task_id="2" width="4" height="3"/></annotations>',
        _images(["b.jpg"]),
    ])
    text = _merge(paths, str(tmp_path / "m.xml")).decode()
    assert '<image id="0" name="img0.jpg" subset="Train" width="4" height="3"/>' in text
    assert '<image id="1" name="img0.jpg" subset="Test" width="4" height="3"/>' in text
    assert '<image id="2" name="b.jpg" width="0" height="0"/>' in text


def _subset_images(pairs):
    return "<annotations>" + "".join(f'<image name="{n}" subset="{s}"/>' for s, n in pairs) + "</annotations>"


def test_parts_of_a_project_export_merge_unless_subset_and_name_match(tmp_path, run_main):
    halves = _write(str(tmp_path), [
        _subset_images([("Train", "img0.jpg"), ("Train", "img1.jpg")]),
        _subset_images([("Validation", "img0.jpg"), ("Validation", "img1.jpg")]),
    ])
    done = run_main([*halves, "--out", "m.xml"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "m.xml").read_text().count("<image ") == 4

    overlapping = _write(str(tmp_path), [
        _subset_images([("Train", "img0.jpg"), ("Validation", "b.jpg")]),
        _subset_images([("Validation", "img0.jpg"), ("Train", "img0.jpg")]),
    ])
    refused = run_main([*overlapping, "--out", "m2.xml"], tmp_path)
    assert refused.returncode == 1 and not (tmp_path / "m2.xml").exists()
    assert refused.stdout.split("DUPLICATES FOUND — merge aborted.\n\n")[1] == (
        f"  {'Subset':<15} {'Image Name':<40} Found In\n"
        "  " + "─" * 70 + "\n"
        f"  {'Train':<15} {'img0.jpg':<40}\n    → in0.xml\n    → in1.xml\n\n"
    )
    assert refused.stderr.splitlines() == ["  ACTION: Rename the duplicate images in CVAT and re-export before merging."]


def test_deep_nesting_is_refused_with_the_file_and_its_depth(tmp_path, run_main):
    # Each level is one more indented line: 33 KB nested this way once made 44 MB.
    deep = "<annotations><image name='a'>" + "<a>" * 300 + "</a>" * 300 + "</image></annotations>"
    paths = _write(str(tmp_path), [_images(["b.jpg"]), deep])
    done = run_main([*paths, "--out", "m.xml"], tmp_path)
    assert done.returncode == 1 and not (tmp_path / "m.xml").exists()
    assert done.stderr == f"{paths[1]}: elements nested 302 levels deep; a merge reads at most 256\n"


@pytest.mark.parametrize("count", [10, 11])
def test_missing_images_report(count, tmp_path, run_main):
    (tmp_path / "imgs").mkdir()
    (tmp_path / "imgs" / "here.jpg").write_bytes(b"")
    names = ["here.jpg"] + [f"m{i:02}.jpg" for i in range(count - 1)]
    paths = _write(str(tmp_path), [_images(names), "<annotations><image/></annotations>"])
    done = run_main([*paths, "--out", "m.xml", "--images-dir", "imgs"], tmp_path)
    assert done.returncode == 0, done.stderr
    report = done.stdout.split("--- Step 3: Verifying images exist on disk ---\n")[1].split("\n\n")[0]
    shown = [f"    ✗ {n}" for n in (names[1:] + [""])[:10]]
    tail = ["    ... and 1 more"] if count == 11 else []
    assert report.split("\n") == [f"  WARNING: {count} image(s) not found in imgs:", *shown, *tail,
                                  "  Proceeding with merge anyway."]


HOSTILE = {
    "billion laughs": '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
    '<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">'
    '<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]>'
    '<annotations><image name="&lol3;"/></annotations>',
    "external entity": '<?xml version="1.0"?><!DOCTYPE a [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>'
    "<annotations><image name='x'>&xxe;</image></annotations>",
}


@pytest.mark.parametrize("kind", sorted(HOSTILE))
def test_hostile_xml_is_refused_unexpanded(kind, tmp_path, run_main):
    paths = _write(str(tmp_path), [HOSTILE[kind], _images(["b.jpg"])])
    done = run_main([*paths, "--out", "m.xml"], tmp_path)
    assert done.returncode == 1 and done.stderr.startswith(f"{paths[0]}: undefined entity")
    assert not (tmp_path / "m.xml").exists()
    # A document type without entities in use is skipped unread.
    harmless = _write(str(tmp_path), ['<!DOCTYPE a SYSTEM "http://example.invalid/a.dtd"><a><image name="a"/></a>',
                                      _images(["b.jpg"])])
    assert run_main([*harmless, "--out", "m.xml"], tmp_path).returncode == 0


def test_output_that_is_an_input_survives_a_failed_write(tmp_path, run_main):
    paths = _write(str(tmp_path), [_images(["a.jpg"], "<box/>" * 20), _images(["b.jpg"])])
    before = open(paths[0], "rb").read()
    failed = _program([*paths, "--out", paths[0]], tmp_path, fsize=len(before) // 2)
    assert failed.returncode == 1 and "File too large" in failed.stderr
    assert open(paths[0], "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["in0.xml", "in1.xml"]

    done = run_main([*paths, "--out", paths[0]], tmp_path)
    assert done.returncode == 0
    assert mx.parse_xml(paths[0])[2] == {"a.jpg", "b.jpg"}


def test_unwritable_output_folder_is_one_line(tmp_path, run_main):
    paths = _write(str(tmp_path), [_images(["a.jpg"]), _images(["b.jpg"])])
    (tmp_path / "file").write_text("")
    failed = run_main([*paths, "--out", "file/m.xml"], tmp_path)
    assert failed.returncode == 1 and failed.stderr.count("\n") == 1 and "file" in failed.stderr


def test_names_that_are_not_utf8_are_merged_and_shown_with_u_fffd(tmp_path, run_main):
    folder = os.fsencode(str(tmp_path))

    def named(raw, text=None):
        path = os.path.join(folder, raw)
        if text is not None:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return os.fsdecode(path)  # undecodable bytes reach Python as surrogates

    first = named(b"a.xml", _images(["a.jpg"]))
    second = named(b"b\xff.xml", _images(["b.jpg"]))
    images = named(b"imgs\xfd")
    os.mkdir(images)
    out = named(b"m\xfe.xml")
    done = run_main([first, second, "--out", out, "--images-dir", images], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "  b\ufffd.xml                    →   1 images |" in done.stdout
    assert f"  WARNING: 2 image(s) not found in {tmp_path}/imgs\ufffd:" in done.stdout
    assert f"  Output → {tmp_path}/m\ufffd.xml" in done.stdout
    with open(os.path.join(folder, b"m\xfe.xml"), "rb") as f:
        assert b'name="b.jpg"' in f.read()

    again = named(b"c\xff.xml", _images(["b.jpg"]))
    refused = run_main([second, again, "--out", out], tmp_path)
    assert refused.returncode == 1
    assert "    → b\ufffd.xml\n    → c\ufffd.xml\n" in refused.stdout
    gone = run_main([first, named(b"d\xff.xml"), "--out", out], tmp_path)
    assert gone.returncode == 1 and gone.stderr == f"XML not found: {tmp_path}/d\ufffd.xml\n"
