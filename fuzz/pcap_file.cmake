zurid_fuzz(pcap_file DEPS zurid_capture)
