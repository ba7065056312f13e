"""Every file and folder the README's snippets name, made in one folder, small enough that each
training snippet finishes in seconds to a minute on a CPU.

    mkdir trevok_try && cd trevok_try
    python -m demo.readme_data                 # into the current folder
    python -m demo.readme_data some/folder     # or into another one

It writes, from one seeded dataset of the demo's kind (boxes, polygons, keypoints, a polyline
and tags on every image):

    data/annotations.xml, data/images/   the training set (CVAT for Images 1.1 and its images)
    new_images/, photos/                 images no training sees, to detect on
    part1.xml, part2.xml                 the training set split into two CVAT files of disjoint images
    instances.json                       the training set as one COCO file

The keys, run folders and bundles the later snippets open are made by the earlier snippets.
"""

import argparse
import os
import shutil
import sys

from demo.synthetic import _write_coco, _write_cvat, write_demo_dataset

# Small on purpose: the README's training snippets read this set with their own few epochs.
N_TRAIN = 6
N_NEW = 2
IMAGE_SIZE = 64
SEED = 3


def write_readme_data(root=".", n_train=N_TRAIN, n_new=N_NEW, image_size=IMAGE_SIZE, seed=SEED):
    """Write the README's inputs under `root`; returns the paths written, relative to it."""
    ds = write_demo_dataset(os.path.join(root, "data"), n_train=n_train, n_holdout=n_new,
                            image_size=image_size, seed=seed)
    made = ["data/annotations.xml", "data/images/"]
    for name in ("new_images", "photos"):
        target = os.path.join(root, name)
        os.makedirs(target, exist_ok=True)
        for image in sorted(os.listdir(ds.holdout_dir)):
            shutil.copy2(os.path.join(ds.holdout_dir, image), target)
        made.append(name + "/")
    half = (len(ds.train_records) + 1) // 2
    for name, records in (("part1.xml", ds.train_records[:half]), ("part2.xml", ds.train_records[half:])):
        _write_cvat(os.path.join(root, name), records)
        made.append(name)
    _write_coco(os.path.join(root, "instances.json"), ds.train_records)
    made.append("instances.json")
    # The held-back set and its truth serve the demo's scoring, not the README.
    shutil.rmtree(ds.holdout_dir)
    os.remove(ds.holdout_truth)
    return made


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m demo.readme_data", description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", default=".", help="where to write (default: the current folder)")
    args = parser.parse_args(argv)
    for path in write_readme_data(args.folder):
        print(os.path.join(args.folder, path) if args.folder != "." else path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
