"""The warm-start module, or its fresh start while that module is not part of the package.

Without a base bundle, warm start hands the YOLO trainers their configured model name
and the tag trainer a fresh classifier; that is all the stand-in does.
"""

import importlib
import importlib.util


class _FreshStart:
    @staticmethod
    def init_yolo(head, label_names, default_model, knob, save_dir, log_fn):
        return default_model

    @staticmethod
    def init_tag(*, tag_names, pretrained, save_dir, log_fn):
        from trevok_infer.models import TagClassifier

        return TagClassifier(num_tags=len(tag_names), pretrained=pretrained)


def warm_start():
    if importlib.util.find_spec("trevok_engine.warm_start") is not None:
        return importlib.import_module("trevok_engine.warm_start")
    return _FreshStart
