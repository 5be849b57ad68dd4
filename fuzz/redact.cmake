zurid_fuzz(redact DEPS zurid_digest)
