var settings = {a: [], b: {c: [1.5]}};
settings.a[3] = 0.25;
settings.b.c[5] = 0 - 2147483647 - 1;
