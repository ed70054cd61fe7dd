# CMake generated Testfile for 
# Source directory: /work/main/tests
# Build directory: /work/main/build/linux/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("unit/base")
subdirs("unit/protocol")
subdirs("unit/deviceid")
subdirs("unit/client")
