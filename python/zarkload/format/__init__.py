"""The container format as Python sees it: dtypes, layout and metadata values, the
records the parser returns, and the safetensors header."""
