// Empty on purpose: the library's content is the whole-archive engine.
