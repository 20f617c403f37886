"""Writing containers: the save planner, atomic replacement, overlays and S3 uploads."""
