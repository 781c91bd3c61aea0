write_slides() { :; }
