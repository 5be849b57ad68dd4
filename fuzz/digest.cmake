zurid_fuzz(digest DEPS zurid_digest)
