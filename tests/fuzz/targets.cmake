# Fuzz targets: tests/fuzz/<name>_fuzz.cpp, seed corpus tests/fuzz/corpus/<name>/.
set(DBBACKUP_FUZZ_TARGETS asn frame)
