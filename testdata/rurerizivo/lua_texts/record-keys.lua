s = { a = 1, b = 2, a = 3, c = nil, d = { x = nil } }
