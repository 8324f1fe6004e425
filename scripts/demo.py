"""The project's main job as it stands: load the engine and report what it offers."""

import rerevuziz

print(f"rerevuziz {rerevuziz.__version__}")
