// placeholder: the cloud core lands here
