"""The generated datasets live with the demo, which the tests share."""

from demo.synthetic import FORMAT_KINDS, LABELS, LIST_KEYS, SyntheticDataset, write_synthetic_dataset  # noqa: F401
