// The shared library is linked from the layer archives; this file only gives
// the target a source of its own.
