namespace kvsc {}
