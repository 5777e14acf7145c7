// Read before each source of a unity batch (no include guard: it is read once per source).
// Most engine sources define their own `kTarget`, the log target of their messages, at
// namespace scope; in one batch these would be redefinitions of one another. Each source's
// `kTarget` gets a name of its own, made from the batch's per-file TAVO_UNITY_FILE_ID.
// The batch undefines `kTarget` after each source.
#ifndef TAVO_UNITY_CAT
#define TAVO_UNITY_CAT_(a, b) a##b
#define TAVO_UNITY_CAT(a, b) TAVO_UNITY_CAT_(a, b)
#endif
#define kTarget TAVO_UNITY_CAT(kTarget_, TAVO_UNITY_FILE_ID)
