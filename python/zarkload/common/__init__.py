"""What every layer uses: the error classes, argument checks, file helpers and progress display."""
