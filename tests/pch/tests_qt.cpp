// Compiles the shared test headers with Qt once; the application's test executables reuse the result.
