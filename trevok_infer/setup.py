"""Build description of the inference package: what stays outside the deliverable.

It declares no package name, version, module list or command: those belong to the project's
build (pyproject.toml). Nothing imports this module; it is data for whoever packages the library.
"""

# Import names of the run-time packages found in the caller's environment, not built in.
_EXTERNAL = "torch,torchvision,ultralytics,timm,cv2,numpy,scipy,skimage,PIL,cryptography,matplotlib"
