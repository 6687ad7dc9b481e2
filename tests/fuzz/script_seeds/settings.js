var settings = { 
  "gl" : { 
    "vsync" : 1,
    "gamma" : 1.500000
  },
  "name" : "a\x09b\xE9",
  "list" : [
1,
-2
  ]
};
