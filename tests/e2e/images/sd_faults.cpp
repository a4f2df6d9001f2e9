// A programmer for a board whose SD card or eMMC sits on SD host 0.
extern "C" const int ramwright_sm_host = 3;
