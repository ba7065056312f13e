"""`make demo`: generate a dataset, train every head, annotate unseen images, score them."""
