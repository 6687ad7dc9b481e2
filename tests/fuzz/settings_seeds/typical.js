// Seed: a file as the program writes it, with options, scene statistics and messages.
var settings = {"gl":{"texture_life":"5"},"vis":{"title":"Vireluma","time_filter":"1"},"scenes":{"a":{"frames":120,"shown":3}},"messages":["warning one","<two> & \"three\""],"updater":{"host":"example.com:80"}};
