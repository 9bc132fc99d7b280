// The object that carries the test binaries' precompiled header (see cmake/zy.cmake).
