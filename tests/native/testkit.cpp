// placeholder, replaced by the test kit
