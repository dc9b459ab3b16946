# cmake -DFILE=PATH -P WriteDigest.cmake: writes PATH.sha256, the file's SHA-256 in hex.
file(SHA256 ${FILE} digest)
file(WRITE ${FILE}.sha256 "${digest}\n")
