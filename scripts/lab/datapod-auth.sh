#!/bin/sh
# The lab datapods' check of the key-exchange user name and password: every session is accepted
# (the lab's datapods stand in for the cloud's, which check the agent by other means).
exit 0
