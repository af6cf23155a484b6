// Compiles the shared test headers once; test executables reuse the result.
