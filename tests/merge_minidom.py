"""The CVAT merge done the plain way: ElementTree reading and building, the tree re-parsed and
pretty-printed by minidom. The oracle for the merge tool's layout tests and the baseline of its
benchmark."""

import xml.etree.ElementTree as ET
from xml.dom import minidom


def parse(path):
    root = ET.parse(path).getroot()
    labels = []
    meta = root.find("meta")
    task = meta.find("task") if meta is not None else None
    labels_el = task.find("labels") if task is not None else None
    if labels_el is not None:
        labels = labels_el.findall("label")
    return root.findall("image"), labels


def merged_root(paths):
    parsed = [parse(p) for p in paths]
    seen, merged = set(), []
    for _images, labels in parsed:
        for label in labels:
            name = label.find("name")
            key = (name.text or "").strip() if name is not None else ""
            if key and key not in seen:
                seen.add(key)
                merged.append(label)
    root = ET.Element("annotations")
    ET.SubElement(root, "version").text = "1.1"
    task = ET.SubElement(ET.SubElement(root, "meta"), "task")
    ET.SubElement(task, "name").text = "Merged Annotations"
    ET.SubElement(task, "size").text = str(sum(len(images) for images, _ in parsed))
    ET.SubElement(task, "mode").text = "annotation"
    labels_el = ET.SubElement(task, "labels")
    labels_el.extend(merged)
    i = 0
    for images, _labels in parsed:
        for image in images:
            attrs = {"id": str(i), "name": image.get("name", "")}
            if "subset" in image.attrib:
                attrs["subset"] = image.get("subset")
            attrs.update(width=image.get("width", "0"), height=image.get("height", "0"))
            ET.SubElement(root, "image", attrs).extend(list(image))
            i += 1
    return root


def merged_text(paths):
    root = merged_root(paths)
    pretty = minidom.parseString(ET.tostring(root, encoding="unicode")).toprettyxml(indent="  ", newl="\n")
    lines = pretty.split("\n")
    if lines[0].startswith("<?xml"):
        lines = lines[1:]
    return "\n".join(lines)
