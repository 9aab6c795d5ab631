// Keeps the test-support library non-empty before fixtures exist.
