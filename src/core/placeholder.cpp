// Returns a constant 0 without reading or changing any state.
int vantorixPlaceholder() { return 0; }
